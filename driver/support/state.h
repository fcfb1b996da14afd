// Driver state that lives between requests.
//
// Every mutable static of the driver is declared with DRIVER_STATE. The
// linker gathers them into one section, the image's writable data, so that
// re-loading the driver image (a power cycle) puts all of them back to their
// load-time values at once. A driver object file with writable data outside
// this section fails the build.
#pragma once

#define DRIVER_STATE __attribute__((section("smmvar_state")))
