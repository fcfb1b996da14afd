// The store engine's earlier, straightforward algorithms, kept as the
// reference that the faster ones must agree with byte for byte:
//
//   ReferenceCopyStore         name by name through NextNameInStore, each
//                              variable looked up in the destination and in
//                              the source by walking them
//   ReferenceCopyIntoFreshImage
//   ReferenceCacheRebuild      every live variable upserted through the
//                              nodes of its hash
//   ReferenceIsStoreConsistent a walk of every record for a link beyond the
//                              cursor
//
// They use only the driver's record walks, lookups and writer.
#pragma once

#include "store/compaction.h"

namespace reference {

EFI_STATUS CopyStore(StoreDescriptor *Source, StoreDescriptor *Destination, CopyFilter Filter,
                     const VOID *Context);
EFI_STATUS CopyIntoFreshImage(StoreDescriptor *Source, CopyFilter Filter, const VOID *Context,
                              StoreDescriptor *Fresh);
VOID CacheRebuild(VOID);
BOOLEAN IsStoreConsistent(const StoreDescriptor *Store);

}  // namespace reference
