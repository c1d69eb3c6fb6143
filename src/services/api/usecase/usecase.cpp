#include "services/api/usecase/usecase.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "clog/clog.h"
#include "storage/errors.h"
#include "storage/storage.h"

namespace tolldesk::api::usecase {

// CheckSession returns these three unwrapped, so a caller can tell a missing key, client or
// session from a failed look-up, which comes back wrapped.
const base::Error ErrNoSearchData = base::Error::New("no data to search client for a session");
const base::Error ErrClientNotFound = base::Error::New("client not found");
const base::Error ErrSessionNotFound = base::Error::New("session not found");

namespace {

using domain::billing::Charge;
using domain::client::Identificator;
using domain::client::IdentificatorType;
using domain::session::Session;

// A client and its current session as the look-up found them.
struct Found {
  base::Result<domain::client::Client> client;
  // Stands until a client is found, as the session is not looked up without one. Read the client's
  // error first: this one says nothing about the store in that case.
  base::Result<Session> session = base::Fail(storage::ErrDataNotFound);
};

Found Lookup(const base::Context& ctx, const Identificator& id, domain::client::Usecase& uc_client,
             domain::session::Usecase& uc_session) {
  Found found{uc_client.Get(ctx, id)};
  if (found.client) found.session = uc_session.GetByClient(ctx, found.client->id);
  return found;
}

// Whether the look-up stopped at a key that only the store can give.
bool NeedsStore(const Found& found) {
  // Either step can stop at a missing key. A client error decides alone, because the session was
  // then not tried; any other error, such as data not found, is final and does not go to the
  // store.
  if (!found.client) return base::Is(found.client.error(), storage::ErrNotMirrored);
  return !found.session && base::Is(found.session.error(), storage::ErrNotMirrored);
}

// Its members are set once in the constructor and stay const; what one request works on lives in
// local variables of its coroutine.
class Interactor final : public Usecase {
 public:
  Interactor(Options options, std::shared_ptr<domain::session::Usecase> uc_session,
             std::shared_ptr<domain::publicator::Usecase> uc_pub,
             std::shared_ptr<domain::billing::Usecase> uc_billing,
             std::shared_ptr<domain::client::Usecase> uc_client,
             std::shared_ptr<base::BlockingPool> blocking)
      : options_(options),
        uc_session_(std::move(uc_session)),
        uc_pub_(std::move(uc_pub)),
        uc_billing_(std::move(uc_billing)),
        uc_client_(std::move(uc_client)),
        blocking_(std::move(blocking)) {}

  base::Async<base::Result<CheckResult>> CheckSession(const base::Context& ctx,
                                                      std::string_view card_id,
                                                      std::string_view card_uid,
                                                      std::string_view car_no) override;
  base::Async<base::Result<base::Time>> ChangeSession(
      const base::Context& ctx, const domain::session::Change& change) override;

 private:
  // The client of `id` and, when it was found, its session, from the mirror on the caller's
  // thread. Most look-ups end here, without a coroutine of their own.
  Found FindInMirror(const base::Context& ctx, const Identificator& id) const {
    // The context made by MirrorOnly is what makes a missing key come back as ErrNotMirrored
    // instead of being read from the store, which could block this thread.
    return Lookup(storage::MirrorOnly(ctx), id, *uc_client_, *uc_session_);
  }
  // The same look-up on the blocking pool, where a key the mirror does not hold is read from
  // the store: for a look-up that FindInMirror left at such a key (NeedsStore).
  base::Async<Found> FindInStore(const base::Context& ctx, Identificator id);
  // Changes only the caller's copy of the session; nothing is written back.
  void MergeUnpublishedPayments(const clog::LogEntry& log, Session& session);

  const Options options_;
  const std::shared_ptr<domain::session::Usecase> uc_session_;
  const std::shared_ptr<domain::publicator::Usecase> uc_pub_;
  const std::shared_ptr<domain::billing::Usecase> uc_billing_;
  const std::shared_ptr<domain::client::Usecase> uc_client_;
  const std::shared_ptr<base::BlockingPool> blocking_;
};

base::Async<Found> Interactor::FindInStore(const base::Context& ctx, Identificator id) {
  // The task takes its own copies of the context and of both shared pointers, so what it uses on
  // the pool's thread does not hang on this object or on the caller's references.
  auto lookup = blocking_->Run(
      [ctx, id = std::move(id), uc_client = uc_client_, uc_session = uc_session_]() -> Found {
        return Lookup(ctx, id, *uc_client, *uc_session);
      });
  co_return co_await std::move(lookup);
}

base::Async<base::Result<CheckResult>> Interactor::CheckSession(const base::Context& ctx,
                                                                std::string_view card_id,
                                                                std::string_view card_uid,
                                                                std::string_view car_no) {
  // A coroutine stores reference and string_view parameters as they are, so what ctx and the three
  // texts refer to must outlive the call, including its waits.
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "api.usecase.CheckSession");
  if (uc_session_->IsOfflineMode()) log.Warnf("service is in OFFLINE mode");

  Identificator id;
  // The first key given wins and the others are ignored: with both a card UID and a car number,
  // only the UID is searched, even if it finds nothing.
  if (!card_id.empty()) {
    id = {std::string(card_id), IdentificatorType::kCardTicketID, false};
  } else if (!card_uid.empty()) {
    id = {std::string(card_uid), IdentificatorType::kCardUID, false};
  } else if (!car_no.empty()) {
    id = {std::string(car_no), IdentificatorType::kCarNumber, false};
  } else {
    co_return base::Fail(ErrNoSearchData);
  }

  CheckResult result;
  Found found = FindInMirror(ctx, id);
  if (NeedsStore(found)) {
    // The whole look-up is repeated, client included, even if only the session was missing from
    // the mirror. id is moved away here and must not be read below.
    auto in_store = FindInStore(ctx, std::move(id));
    found = co_await std::move(in_store);
  }
  if (!found.client) {
    if (base::Is(found.client.error(), storage::ErrDataNotFound))
      co_return base::Fail(ErrClientNotFound);
    co_return base::Fail(base::Error::Wrap("get client error", found.client.error()));
  }
  result.client = std::move(*found.client);

  if (!found.session) {
    if (base::Is(found.session.error(), storage::ErrDataNotFound)) {
      co_return base::Fail(ErrSessionNotFound);
    }
    co_return base::Fail(base::Error::Wrap("get session error", found.session.error()));
  }
  result.session = std::move(*found.session);

  // The mode may have changed since the first look; merging is decided on the current one.
  if (uc_session_->IsOfflineMode()) MergeUnpublishedPayments(log, result.session);

  // Bound after the merge, so the charge below already counts the payments from the outbox.
  const Session& s = result.session;
  // This and the next check return success with the session filled in and the charge left as
  // CheckResult sets it up; billing is not asked.
  if (s.status != domain::session::Status::kActive) {
    log.Warnf("session [{}] is not active, the charge is zero", s.id);
    co_return result;
  }
  if (s.type == domain::session::Type::kAbonement && s.tariff_selector == 0) {
    log.Warnf("[{}] is abonement session without tariff, the charge is zero", s.id);
    co_return result;
  }
  base::Result<Charge> charge = co_await uc_billing_->GetCharge(ctx, s);
  if (!charge) co_return base::Fail(base::Error::Wrap("get session charge error", charge.error()));
  result.charge = std::move(*charge);
  log.Tracef("session charge is {}", result.charge.String());
  co_return result;
}

// While the stand service cannot be reached, payments partners already reported sit in the
// outbox and not in the mirrored session; without them the partner would be asked again.
void Interactor::MergeUnpublishedPayments(const clog::LogEntry& log, Session& session) {
  // A failed read of the outbox is logged and leaves the session as it was; the check goes on, and
  // the charge then lacks those payments.
  base::Result<std::vector<domain::session::Payment>> waiting = uc_pub_->GetPayments(session.id);
  if (!waiting) {
    log.Errorf("get session {} unpublished payments error: {}", base::Quote(session.id),
               waiting.error().text());
    return;
  }
  std::vector<std::string> added;
  for (domain::session::Payment& payment : *waiting) {
    bool exists = false;
    // The search also covers payments appended in earlier rounds, so a repeat within the outbox is
    // dropped too. A session with A and an outbox of B, B, A ends up with A, B.
    for (const domain::session::Payment& p : session.payments) {
      if (p.uin == payment.uin) {
        exists = true;
        break;
      }
    }
    if (exists) {
      log.Warnf("unpublished payment {} already exist in session {}", base::Quote(payment.uin),
                base::Quote(session.id));
      continue;
    }
    // The uin is copied for the log before the next line moves the payment away.
    added.push_back(payment.uin);
    session.payments.push_back(std::move(payment));
  }
  log.Warnf("add unpublished payments {} to session {}", base::FormatList(added),
            base::Quote(session.id));
}

base::Async<base::Result<base::Time>> Interactor::ChangeSession(
    const base::Context& ctx, const domain::session::Change& change) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "api.usecase.ChangeSession");

  Identificator id{change.card, IdentificatorType::kCardTicketID, false};
  Found found = FindInMirror(ctx, id);
  if (NeedsStore(found)) {
    auto in_store = FindInStore(ctx, std::move(id));
    found = co_await std::move(in_store);
  }
  if (!found.client) {
    log.Errorf("get client error: {}", found.client.error().text());
    co_return base::Fail(base::Error::Wrap("get client error", found.client.error()));
  }
  if (!found.session) {
    log.Errorf("get session error: {}", found.session.error().text());
    co_return base::Fail(base::Error::Wrap("get session error", found.session.error()));
  }
  const Session& session = *found.session;

  const bool full = std::any_of(change.payments.begin(), change.payments.end(),
                                [](const domain::session::Payment& p) { return p.full; });
  // A payment or addition the session has booked already is a retry of a report whose answer
  // was lost; the outbox leaves out those still waiting in it.
  base::Result<std::vector<domain::session::Payment>> payments =
      domain::session::WithoutRetries(change.payments, session.payments);
  if (!payments) {
    log.Errorf("check reported payments error: {}", payments.error().text());
    co_return base::Fail(payments.error());
  }
  base::Result<std::vector<domain::session::Addition>> additions =
      domain::session::WithoutRetries(change.additions, session.additions);
  if (!additions) {
    log.Errorf("check reported additions error: {}", additions.error().text());
    co_return base::Fail(additions.error());
  }
  const bool reported = !change.payments.empty() || !change.additions.empty();
  if (reported && payments->empty() && additions->empty()) {
    log.Infof("session {} has booked everything reported already", base::Quote(session.id));
    co_return full ? base::Time::Now().Add(options_.grace_time) : session.anticipated_stop_time;
  }
  domain::publicator::Data data{session.id, *std::move(payments), *std::move(additions)};
  if (base::Error err = co_await uc_pub_->Publish(ctx, data); err) {
    co_return base::Fail(base::Error::Wrap("publish session changes error", err));
  }
  if (full) co_return base::Time::Now().Add(options_.grace_time);
  co_return session.anticipated_stop_time;
}

}  // namespace

// The one way to get the implementation, whose class is local to this file. The pointers are used
// later without a null check, so each must be set.
std::shared_ptr<Usecase> New(Options options, std::shared_ptr<domain::session::Usecase> uc_session,
                             std::shared_ptr<domain::publicator::Usecase> uc_pub,
                             std::shared_ptr<domain::billing::Usecase> uc_billing,
                             std::shared_ptr<domain::client::Usecase> uc_client,
                             std::shared_ptr<base::BlockingPool> blocking) {
  return std::make_shared<Interactor>(options, std::move(uc_session), std::move(uc_pub),
                                      std::move(uc_billing), std::move(uc_client),
                                      std::move(blocking));
}

}  // namespace tolldesk::api::usecase
