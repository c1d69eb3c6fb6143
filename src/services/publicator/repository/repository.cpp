#include "services/publicator/repository/repository.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time.h"

namespace tolldesk::publicator::repository {

namespace {

using domain::publicator::Data;

// Takes the delivered items out of `stored` in one pass. The pass read them from this record,
// and saves only append, so they appear in it in the same order (normally as its head); an item
// not found in that order stays, to be delivered again rather than lost.
template <typename T>
void RemoveDelivered(std::vector<T>& stored, const std::vector<T>& delivered) {
  size_t next = 0;
  auto kept = stored.begin();
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    if (next < delivered.size() && *it == delivered[next]) {
      ++next;
      continue;
    }
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  stored.erase(kept, stored.end());
}

// What a delivery leaves of a stored record: nothing to do, the key to delete, or the rest.
struct Remainder {
  enum class Kind { kKeep, kDelete, kPut } kind = Kind::kKeep;
  std::string value;  // for kPut
};

Remainder RemainderAfter(const std::optional<std::string>& stored, const Data& delivered,
                         std::string_view delivered_json) {
  if (!stored.has_value()) return {};
  // Still exactly what was delivered: no need to look inside.
  if (*stored == delivered_json) return {Remainder::Kind::kDelete, {}};
  Data current;
  if (domain::publicator::FromJson(*stored, current)) return {};
  RemoveDelivered(current.payments, delivered.payments);
  RemoveDelivered(current.additions, delivered.additions);
  if (current.payments.empty() && current.additions.empty()) return {Remainder::Kind::kDelete, {}};
  return {Remainder::Kind::kPut, domain::publicator::ToJson(current)};
}

}  // namespace

Repository::Repository(std::shared_ptr<database::Database> db, database::Bucket bucket,
                       database::Bucket set_aside, clog::LogEntry log)
    : db_(std::move(db)), bucket_(bucket), set_aside_(set_aside), log_(std::move(log)) {}

base::Result<std::shared_ptr<Repository>> New(const base::Context& ctx,
                                              std::shared_ptr<database::Database> db) {
  base::Result<database::Bucket> buckets[2];
  const std::string_view names[2] = {kBucket, kSetAsideBucket};
  for (int i = 0; i < 2; ++i) {
    buckets[i] = db->CreateBucketIfNotExists(names[i]);
    if (!buckets[i]) {
      return base::Fail(base::Error::Wrap("create bucket " + base::Quote(names[i]) + " error",
                                          buckets[i].error()));
    }
  }
  return std::make_shared<Repository>(std::move(db), *buckets[0], *buckets[1], clog::Entry(ctx));
}

struct Repository::Merged {
  // The record to store; null when there is nothing to write (every payment was a retry, and
  // no addition came) or when `refused` is set.
  std::shared_ptr<const EncodedRecord> record;
  // Set when the stored value did not decode: it is set aside, and the new record takes the key.
  base::Error set_aside;
  // Set when a payment's UIN waits already with another amount; nothing is written.
  base::Error refused;
};

namespace {

// Whether the record this process wrote may hold one of the payments or additions of `data`
// already: its text has the item's UIN as a value (as this process writes it). A miss is
// certain; a hit is checked on the decoded record, since a payment's UIN may stand in an
// addition too.
bool MayHoldAny(const EncodedRecord& written, const Data& data) {
  std::string pattern;
  auto holds = [&](const std::string& uin) {
    pattern = "\"uin\":";
    base::AppendJsonString(pattern, uin);
    return written.json.find(pattern) != std::string::npos;
  };
  for (const domain::session::Payment& p : data.payments) {
    if (holds(p.uin)) return true;
  }
  for (const domain::session::Addition& a : data.additions) {
    if (!a.uin.empty() && holds(a.uin)) return true;
  }
  return false;
}

}  // namespace

Repository::Merged Repository::Merge(const std::optional<std::string>& stored, const Data& data) {
  Merged out;
  if (!stored.has_value()) {
    out.record = std::make_shared<const EncodedRecord>(Encode(data));
    return out;
  }
  std::shared_ptr<const EncodedRecord> written = written_.Match(data.id, *stored);
  if (written && !MayHoldAny(*written, data)) {
    out.record = std::make_shared<const EncodedRecord>(Append(*written, data));
    return out;
  }
  Data merged;
  if (base::Error decode = domain::publicator::FromJson(*stored, merged); decode) {
    out.set_aside = decode;
    merged = Data{};
  }
  // A payment or addition already waiting is a partner's retry of a report whose answer it lost.
  base::Result<std::vector<domain::session::Payment>> payments =
      domain::session::WithoutRetries(data.payments, merged.payments);
  if (!payments) {
    out.refused = payments.error();
    return out;
  }
  base::Result<std::vector<domain::session::Addition>> additions =
      domain::session::WithoutRetries(data.additions, merged.additions);
  if (!additions) {
    out.refused = additions.error();
    return out;
  }
  const bool reported = !data.payments.empty() || !data.additions.empty();
  if (reported && payments->empty() && additions->empty()) return out;
  const Data more{data.id, *std::move(payments), *std::move(additions)};
  if (written) {
    out.record = std::make_shared<const EncodedRecord>(Append(*written, more));
    return out;
  }
  merged.id = data.id;
  merged.payments.insert(merged.payments.end(), more.payments.begin(), more.payments.end());
  merged.additions.insert(merged.additions.end(), more.additions.begin(), more.additions.end());
  out.record = std::make_shared<const EncodedRecord>(Encode(merged));
  return out;
}

namespace {

// `fn` in a write transaction of the group commit, awaited until that commit is synced.
base::Async<base::Error> Write(database::Database& db, database::Database::UpdateFn fn) {
  auto commit = base::AwaitCallback<base::Error>([&db, &fn](std::function<void(base::Error)> done) {
    db.Update(std::move(fn), std::move(done));
  });
  co_return co_await std::move(commit);
}

}  // namespace

base::Async<base::Error> Repository::Save(const Data& data) {
  if (data.id.empty()) co_return base::Error::New("session ID is empty");
  if (base::Error err = domain::publicator::CheckEncodable(data); err) {
    co_return base::Error::Wrap("session data marshal error", err);
  }
  // The merge is worked out before the write transaction, from the record as stored now. The
  // write transactions of all savers run one after another, so work done inside one holds up
  // every payment behind it; inside, only a record that changed in between is merged again.
  struct Saving {
    Data data;
    std::optional<std::string> seen;
    std::optional<Merged> merged;
    std::optional<SetAside> set_aside;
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
  auto commit = Write(*db_, [this, saving](database::WriteTxn& txn) -> base::Error {
    base::Result<std::optional<std::string>> stored = txn.Get(bucket_, saving->data.id);
    if (!stored) return stored.error();
    if (!saving->merged || *stored != saving->seen) saving->merged = Merge(*stored, saving->data);
    if (saving->merged->refused) return saving->merged->refused;
    if (!saving->merged->record) return {};  // only retries of waiting payments
    saving->set_aside.reset();
    if (saving->merged->set_aside) {
      // Nothing can deliver a value that does not decode, and writing over it would lose
      // what it holds: it moves, whole, to where people can read it.
      SetAside aside{saving->data.id, base::Time::Now(), saving->merged->set_aside.text(),
                     **stored};
      if (base::Error put = txn.Put(set_aside_, SetAsideKey(aside), ToJson(aside)); put) {
        return put;
      }
      saving->set_aside = std::move(aside);
    }
    if (base::Error put = txn.Put(bucket_, saving->data.id, saving->merged->record->json); put) {
      return put;
    }
    // Known at once, so that a later save of the same session in this very group appends
    // to it instead of decoding it on the commit thread. Should the group not commit, the
    // entry matches no stored value and is never used.
    written_.Put(saving->data.id, saving->merged->record);
    return {};
  });
  base::Error err = co_await std::move(commit);
  if (saving->merged && saving->merged->refused) co_return saving->merged->refused;
  if (err) co_return base::Error::Wrap("session data store error", err);
  if (saving->set_aside) {
    log_.WithField("func", "publicator.repository.Save")
        .WithField("session", saving->data.id)
        .Errorf(
            "unmarshal session {} data error: {}; the stored record was set aside in {} "
            "and the new change stored as a record of its own",
            base::Quote(saving->data.id), saving->set_aside->error, base::Quote(kSetAsideBucket));
  }
  co_return base::Error{};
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

base::Async<base::Error> Repository::Delete(std::string_view session_id) {
  written_.Erase(std::string(session_id));
  auto write = Write(*db_, [this, key = std::string(session_id)](database::WriteTxn& txn) {
    return txn.Delete(bucket_, key);
  });
  if (base::Error err = co_await std::move(write); err) {
    co_return base::Error::Wrap("delete session data error", err);
  }
  co_return base::Error{};
}

base::Async<base::Error> Repository::DeleteDelivered(const Data& delivered) {
  if (delivered.id.empty()) co_return base::Error{};
  written_.Erase(delivered.id);
  // Worked out before the write transaction, from the record as stored now: every payment's
  // save waits behind the write transactions, so only a record that changed in between is
  // worked out again inside.
  std::string delivered_json = domain::publicator::ToJson(delivered);
  std::optional<std::string> seen;
  base::Error err = db_->View([&](const database::ReadTxn& txn) -> base::Error {
    base::Result<std::optional<std::string>> stored = txn.Get(bucket_, delivered.id);
    if (!stored) return stored.error();
    seen = *std::move(stored);
    return {};
  });
  if (err) co_return base::Error::Wrap("delete session data error", err);
  Remainder remainder = RemainderAfter(seen, delivered, delivered_json);
  // The update runs on the commit thread and holds copies of what it needs, as a save's does.
  auto write =
      Write(*db_,
            [this, delivered, delivered_json = std::move(delivered_json), seen = std::move(seen),
             remainder = std::move(remainder)](database::WriteTxn& txn) mutable -> base::Error {
              base::Result<std::optional<std::string>> stored = txn.Get(bucket_, delivered.id);
              if (!stored) return stored.error();
              if (*stored != seen) remainder = RemainderAfter(*stored, delivered, delivered_json);
              switch (remainder.kind) {
                case Remainder::Kind::kKeep: return {};
                case Remainder::Kind::kDelete: return txn.Delete(bucket_, delivered.id);
                case Remainder::Kind::kPut: return txn.Put(bucket_, delivered.id, remainder.value);
              }
              return {};
            });
  if (err = co_await std::move(write); err) {
    co_return base::Error::Wrap("delete session data error", err);
  }
  co_return base::Error{};
}

base::Error Repository::WriteRefusal() const { return db_->WriteRefusal(); }

}  // namespace tolldesk::publicator::repository
