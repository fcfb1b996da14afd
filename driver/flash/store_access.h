// The write operations of a store (nine slots, memory-backed or
// flash-backed). The store engine only carries a pointer to the table in
// each writable store's descriptor; the flash subsystem defines it.
#pragma once

struct StoreAccessOps;
