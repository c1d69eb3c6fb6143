// The memory of the XML reader (pugixml), which reads the partner and pay-station documents.
//
// A document that outgrows the few hundred bytes inside its document object takes a page of
// 32 KiB, as every request does, and gives it back when the request is read. The allocator keeps
// blocks that large out of its per-thread caches (src/allocator_config.cpp), so each page was a
// trip to its shared arenas, about 3,000 instructions a request. With KeepXmlPagePerThread each
// thread keeps the last page it gave back for its next document: at most one block of up to
// 64 KiB per thread that reads XML. Larger blocks, those of large documents, go back at once.
//
// Thread-safety: KeepXmlPagePerThread changes process-wide settings of the reader; call it
// before any other thread starts. The kept pages are each thread's own.
#pragma once

namespace tolldesk::api::controller::partner_xml {

void KeepXmlPagePerThread();

}  // namespace tolldesk::api::controller::partner_xml
