/*
 * Tests the allocation hooks that KeepXmlPagePerThread gives pugixml, first block by block on one
 * thread, then by decoding requests on several threads at once. The hooks are global to the
 * process, so they have to be set before they are fetched or a document is read.
 */
#include "services/api/controller/partner_xml/xml_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "services/api/controller/partner_xml/messages.h"

namespace tolldesk::api::controller::partner_xml {
namespace {

TEST(XmlPagesTest, AThreadKeepsOnePageAndNothingElse) {
  KeepXmlPagePerThread();
  const pugi::allocation_function allocate = pugi::get_memory_allocation_function();
  const pugi::deallocation_function deallocate = pugi::get_memory_deallocation_function();
  // 32768 + 64 = 32832 bytes, the block size the hooks are expected to hold back for reuse.
  constexpr size_t kPage = (32 << 10) + 64;

  void* page = allocate(kPage);
  deallocate(page);
  void* again = allocate(kPage);
  EXPECT_EQ(again, page) << "the page given back is the next one taken";

  // With the page out, neither a large nor a small block takes its place.
  void* large = allocate(1 << 20);
  deallocate(large);
  void* small = allocate(100);
  deallocate(small);
  void* other = allocate(kPage);
  // `again` is still in use, so a second page has to be a different block.
  EXPECT_NE(other, again);
  deallocate(again);
  EXPECT_EQ(allocate(kPage), again);
  deallocate(again);
  // The place is taken: this one goes back to the allocator.
  deallocate(other);
  // `again` was given back first and filled the one place, so it is returned here and not `other`.
  EXPECT_EQ(allocate(kPage), again);
  deallocate(again);
}

TEST(XmlPagesTest, DocumentsReadOnManyThreadsAsBefore) {
  KeepXmlPagePerThread();
  std::string payments;
  for (int i = 0; i < 200; ++i)
    payments += "<Payment><Uin>P" + std::to_string(i) + "</Uin></Payment>";
  const std::string small =
      R"(<Request Operation="ParkingCheck"><PartnerId>p</PartnerId><CardId>1001</CardId></Request>)";
  const std::string large =
      R"(<Request Operation="ParkInfoPay"><PartnerId>p</PartnerId><Payments>)" + payments +
      "</Payments></Request>";
  std::vector<std::thread> threads;
  // One counter per thread, sized up front, so the threads share no element and need no lock; they
  // are read after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ParkingCheckRequest check;
        ParkInfoPayRequest pay;
        // Decode returns something true on failure. Alternating a small and a large request makes
        // each thread reuse memory between documents of different size.
        if (Decode(small, check, nullptr) || check.card_id != "1001") ++failures[t];
        if (Decode(large, pay, nullptr) || pay.payments.size() != 200 ||
            pay.payments.back().uin != "P199") {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tolldesk::api::controller::partner_xml
