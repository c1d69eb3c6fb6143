#include "services/publicator/repository/repository.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/await.h"
#include "base/strings.h"

namespace tolldesk::publicator::repository {

namespace {

using domain::publicator::Append;
using domain::publicator::Data;
using domain::publicator::Encode;
using domain::publicator::EncodedRecord;

// Takes each delivered item out of `stored` once. Saves only append, so the delivered items are
// normally the head of the list; matching by value also covers a record rewritten in between.
template <typename T>
void RemoveDelivered(std::vector<T>& stored, const std::vector<T>& delivered) {
  for (const T& item : delivered) {
    auto it = std::find(stored.begin(), stored.end(), item);
    if (it != stored.end()) stored.erase(it);
  }
}

}  // namespace

Repository::Repository(std::shared_ptr<database::Database> db, database::Bucket bucket,
                       clog::LogEntry log)
    : db_(std::move(db)), bucket_(bucket), log_(std::move(log)) {}

base::Result<std::shared_ptr<Repository>> New(const base::Context& ctx,
                                              std::shared_ptr<database::Database> db) {
  base::Result<database::Bucket> bucket = db->CreateBucketIfNotExists(kBucket);
  if (!bucket) {
    return base::Fail(base::Error::Wrap("create bucket " + base::Quote(kBucket) + " error", bucket.error()));
  }
  return std::make_shared<Repository>(std::move(db), *bucket, clog::Entry(ctx));
}

struct Repository::Merged {
  std::shared_ptr<const EncodedRecord> record;
  // Set when the stored value did not decode and the new record takes its place.
  base::Error replaced;
};

Repository::Merged Repository::Merge(const std::optional<std::string>& stored, const Data& data) {
  Merged out;
  if (!stored.has_value()) {
    out.record = std::make_shared<const EncodedRecord>(Encode(data));
    return out;
  }
  if (std::shared_ptr<const EncodedRecord> written = written_.Match(data.id, *stored)) {
    out.record = std::make_shared<const EncodedRecord>(Append(*written, data));
    return out;
  }
  Data merged;
  if (base::Error decode = domain::publicator::FromJson(*stored, merged); decode) {
    out.replaced = decode;
    merged = Data{};
  }
  merged.id = data.id;
  merged.payments.insert(merged.payments.end(), data.payments.begin(), data.payments.end());
  merged.additions.insert(merged.additions.end(), data.additions.begin(), data.additions.end());
  out.record = std::make_shared<const EncodedRecord>(Encode(merged));
  return out;
}

base::Error Repository::Save(const Data& data) {
  return base::Await<base::Error>(
      [&](std::function<void(base::Error)> done) { SaveAsync(data, std::move(done)); });
}

void Repository::SaveAsync(const Data& data, std::function<void(base::Error)> done) {
  if (data.id.empty()) return done(base::Error::New("session ID is empty"));
  // The merge is worked out before the write transaction, from the record as stored now. The
  // write transactions of all savers run one after another, so work done inside one holds up
  // every payment behind it; inside, only a record that changed in between is merged again.
  struct Saving {
    Data data;
    std::optional<std::string> seen;
    std::optional<Merged> merged;
    std::optional<std::string> replaced_value;
  };
  auto saving = std::make_shared<Saving>();
  saving->data = data;
  base::Error read = db_->View([&](const database::ReadTxn& txn) -> base::Error {
    base::Result<std::optional<std::string>> stored = txn.Get(bucket_, data.id);
    if (!stored) return stored.error();
    saving->seen = std::move(*stored);
    return {};
  });
  if (!read) saving->merged = Merge(saving->seen, data);
  db_->UpdateAsync(
      [this, saving](database::WriteTxn& txn) -> base::Error {
        base::Result<std::optional<std::string>> stored = txn.Get(bucket_, saving->data.id);
        if (!stored) return stored.error();
        if (!saving->merged || *stored != saving->seen) saving->merged = Merge(*stored, saving->data);
        if (saving->merged->replaced) saving->replaced_value = **stored;
        return txn.Put(bucket_, saving->data.id, saving->merged->record->json);
      },
      [this, saving, done = std::move(done)](base::Error err) {
        if (err) return done(base::Error::Wrap("session data store error", err));
        written_.Put(saving->data.id, saving->merged->record);
        if (saving->replaced_value) {
          // Nothing can deliver a value that does not decode; the new record took the key, and
          // the old value stays readable here for whoever repairs it.
          log_.WithField("func", "publicator.repository.Save")
              .Errorf("unmarshal session {} data error: {}; replaced by the new record, old value: {}",
                      base::Quote(saving->data.id), saving->merged->replaced.text(),
                      *saving->replaced_value);
        }
        done({});
      });
}

base::Result<std::vector<Data>> Repository::Get() {
  const clog::LogEntry log = log_.WithField("func", "publicator.repository.Get");
  std::vector<std::pair<std::string, std::string>> raw;
  // Copied out so that the read transaction stays short; decoding and logging come after.
  base::Error err = db_->View([&](const database::ReadTxn& txn) {
    return txn.ForEach(bucket_, [&](std::string_view key, std::string_view value) {
      raw.emplace_back(key, value);
    });
  });
  if (err) return base::Fail(err);
  std::vector<Data> records;
  records.reserve(raw.size());
  for (const auto& [key, value] : raw) {
    Data data;
    if (base::Error decode = domain::publicator::FromJson(value, data); decode) {
      log.Errorf("unmarshal session {} data error: {}", base::Quote(key), decode.text());
      continue;
    }
    records.push_back(std::move(data));
  }
  return records;
}

base::Error Repository::Delete(std::string_view session_id) {
  written_.Erase(std::string(session_id));
  base::Error err = db_->Update(
      [&](database::WriteTxn& txn) { return txn.Delete(bucket_, session_id); });
  if (err) return base::Error::Wrap("delete session data error", err);
  return {};
}

base::Error Repository::DeleteDelivered(const Data& delivered) {
  if (delivered.id.empty()) return {};
  written_.Erase(delivered.id);
  base::Error err = db_->Update([&](database::WriteTxn& txn) -> base::Error {
    base::Result<std::optional<std::string>> stored = txn.Get(bucket_, delivered.id);
    if (!stored) return stored.error();
    if (!stored->has_value()) return {};
    Data current;
    if (domain::publicator::FromJson(**stored, current)) return {};
    RemoveDelivered(current.payments, delivered.payments);
    RemoveDelivered(current.additions, delivered.additions);
    if (current.payments.empty() && current.additions.empty()) {
      return txn.Delete(bucket_, delivered.id);
    }
    return txn.Put(bucket_, delivered.id, domain::publicator::ToJson(current));
  });
  if (err) return base::Error::Wrap("delete session data error", err);
  return {};
}

}  // namespace tolldesk::publicator::repository
