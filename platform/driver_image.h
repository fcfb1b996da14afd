// The driver image as loaded: a power cycle puts every DRIVER_STATE object
// back to the value it had when the program (the firmware image) was loaded.
#pragma once

namespace platform {

// Restores the driver's writable data to its load-time image.
void ReloadDriverImage();

}  // namespace platform
