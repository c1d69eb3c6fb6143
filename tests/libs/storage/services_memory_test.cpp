#include "storage/services_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/log_recorder.h"
#include "storage/errors.h"

namespace storage {
namespace {

Service Record(std::string id) {
  Service service;
  service.id = std::move(id);
  service.type = ServiceType::kTessit;
  service.available = true;
  return service;
}

std::vector<std::string> Ids(const base::Result<std::vector<Service>>& records) {
  std::vector<std::string> ids;
  if (records) {
    for (const Service& s : *records) ids.push_back(s.id);
  }
  return ids;
}

TEST(ServicesMemoryTest, OfflineReadsGetTheLastSuccessfulReadAndOneWarningPerOutage) {
  tolldesk::fakes::LogRecorder log;
  const base::Context ctx = log.Attach(base::Context::Background());
  const std::string warning_prefix = "store is offline";
  auto warnings = [&] {
    size_t n = 0;
    for (const auto& line : log.Lines()) n += line.message.starts_with(warning_prefix) ? 1 : 0;
    return n;
  };
  const base::Error refused = base::Error::New("permission denied");
  ServicesMemory memory;

  // Nothing read yet: the failure stands, offline or not.
  base::Result<std::vector<Service>> got = memory.Recall(ctx, ErrStorageOffline, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrStorageOffline);

  memory.Remember({Record("billing-1"), Record("billing-2")});
  // A failure that is not the store's absence stands too.
  got = memory.Recall(ctx, refused, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), refused);
  EXPECT_EQ(warnings(), 0u);

  // Offline: the records of the last read, with one warning for the whole outage.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Ids(memory.Recall(ctx, ErrStorageOffline, true)),
              (std::vector<std::string>{"billing-1", "billing-2"}));
  }
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(log.Lines().back().level, clog::Level::kWarning);

  // A successful read ends the outage and replaces the records; the next outage warns again.
  memory.Remember({Record("billing-3")});
  EXPECT_EQ(Ids(memory.Recall(ctx, ErrStorageOffline, true)),
            std::vector<std::string>{"billing-3"});
  EXPECT_EQ(warnings(), 2u);
}

}  // namespace
}  // namespace storage
