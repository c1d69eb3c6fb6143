#include "services/api/usecase/usecase.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/await.h"
#include "base/strings.h"
#include "clog/clog.h"
#include "storage/errors.h"

namespace tolldesk::api::usecase {

const base::Error ErrNoSearchData = base::Error::New("no data to search client for a session");
const base::Error ErrClientNotFound = base::Error::New("client not found");
const base::Error ErrSessionNotFound = base::Error::New("session not found");

namespace {

using domain::billing::Charge;
using domain::client::Identificator;
using domain::client::IdentificatorType;
using domain::session::Session;

class Interactor final : public Usecase {
 public:
  Interactor(Options options, std::shared_ptr<domain::session::Usecase> uc_session,
             std::shared_ptr<domain::publicator::Usecase> uc_pub,
             std::shared_ptr<domain::billing::Usecase> uc_billing,
             std::shared_ptr<domain::client::Usecase> uc_client)
      : options_(options),
        uc_session_(std::move(uc_session)),
        uc_pub_(std::move(uc_pub)),
        uc_billing_(std::move(uc_billing)),
        uc_client_(std::move(uc_client)) {}

  base::Result<CheckResult> CheckSession(const base::Context& ctx, std::string_view card_id,
                                         std::string_view card_uid,
                                         std::string_view car_no) override;
  base::Result<base::Time> ChangeSession(const base::Context& ctx,
                                         const domain::session::Change& change) override;
  void ChangeSessionAsync(const base::Context& ctx, const domain::session::Change& change,
                          std::function<void(base::Result<base::Time>)> done) override;

 private:
  void MergeUnpublishedPayments(const clog::LogEntry& log, Session& session);

  const Options options_;
  const std::shared_ptr<domain::session::Usecase> uc_session_;
  const std::shared_ptr<domain::publicator::Usecase> uc_pub_;
  const std::shared_ptr<domain::billing::Usecase> uc_billing_;
  const std::shared_ptr<domain::client::Usecase> uc_client_;
};

base::Result<CheckResult> Interactor::CheckSession(const base::Context& ctx,
                                                   std::string_view card_id,
                                                   std::string_view card_uid,
                                                   std::string_view car_no) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "api.usecase.CheckSession");
  if (uc_session_->IsOfflineMode()) log.Warnf("service is in OFFLINE mode");

  Identificator id;
  if (!card_id.empty()) {
    id = {std::string(card_id), IdentificatorType::kCardTicketID, false};
  } else if (!card_uid.empty()) {
    id = {std::string(card_uid), IdentificatorType::kCardUID, false};
  } else if (!car_no.empty()) {
    id = {std::string(car_no), IdentificatorType::kCarNumber, false};
  } else {
    return base::Fail(ErrNoSearchData);
  }

  CheckResult result;
  base::Result<domain::client::Client> client = uc_client_->Get(ctx, id);
  if (!client) {
    if (base::Is(client.error(), storage::ErrDataNotFound)) return base::Fail(ErrClientNotFound);
    return base::Fail(base::Error::Wrap("get client error", client.error()));
  }
  result.client = std::move(*client);

  base::Result<Session> session = uc_session_->GetByClient(ctx, result.client.id);
  if (!session) {
    if (base::Is(session.error(), storage::ErrDataNotFound)) return base::Fail(ErrSessionNotFound);
    return base::Fail(base::Error::Wrap("get session error", session.error()));
  }
  result.session = std::move(*session);

  // The mode may have changed since the first look; merging is decided on the current one.
  if (uc_session_->IsOfflineMode()) MergeUnpublishedPayments(log, result.session);

  const Session& s = result.session;
  if (s.status != domain::session::Status::kActive) {
    log.Warnf("session [{}] is not active, the charge is zero", s.id);
    return result;
  }
  if (s.type == domain::session::Type::kAbonement && s.tariff_selector == 0) {
    log.Warnf("[{}] is abonement session without tariff, the charge is zero", s.id);
    return result;
  }
  base::Result<Charge> charge = uc_billing_->GetCharge(ctx, s);
  if (!charge) return base::Fail(base::Error::Wrap("get session charge error", charge.error()));
  result.charge = std::move(*charge);
  log.Tracef("session charge is {}", result.charge.String());
  return result;
}

// While the stand service cannot be reached, payments partners already reported sit in the
// outbox and not in the mirrored session; without them the partner would be asked again.
void Interactor::MergeUnpublishedPayments(const clog::LogEntry& log, Session& session) {
  base::Result<std::vector<domain::session::Payment>> waiting = uc_pub_->GetPayments(session.id);
  if (!waiting) {
    log.Errorf("get session {} unpublished payments error: {}", base::Quote(session.id),
               waiting.error().text());
    return;
  }
  std::vector<std::string> added;
  for (domain::session::Payment& payment : *waiting) {
    bool exists = false;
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
    added.push_back(payment.uin);
    session.payments.push_back(std::move(payment));
  }
  log.Warnf("add unpublished payments {} to session {}", base::FormatList(added),
            base::Quote(session.id));
}

base::Result<base::Time> Interactor::ChangeSession(const base::Context& ctx,
                                                   const domain::session::Change& change) {
  return base::Await<base::Result<base::Time>>(
      [&](std::function<void(base::Result<base::Time>)> done) {
        ChangeSessionAsync(ctx, change, std::move(done));
      });
}

void Interactor::ChangeSessionAsync(const base::Context& ctx, const domain::session::Change& change,
                                    std::function<void(base::Result<base::Time>)> done) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "api.usecase.ChangeSession");

  base::Result<domain::client::Client> client =
      uc_client_->Get(ctx, Identificator{change.card, IdentificatorType::kCardTicketID, false});
  if (!client) {
    log.Errorf("get client error: {}", client.error().text());
    return done(base::Fail(base::Error::Wrap("get client error", client.error())));
  }
  base::Result<Session> session = uc_session_->GetByClient(ctx, client->id);
  if (!session) {
    log.Errorf("get session error: {}", session.error().text());
    return done(base::Fail(base::Error::Wrap("get session error", session.error())));
  }

  const bool full = std::any_of(change.payments.begin(), change.payments.end(),
                                [](const domain::session::Payment& p) { return p.full; });
  // A payment the session has booked already is a retry of a report whose answer was lost; the
  // outbox leaves out those still waiting in it.
  base::Result<std::vector<domain::session::Payment>> fresh =
      domain::session::WithoutRetries(change.payments, session->payments);
  if (!fresh) {
    log.Errorf("check reported payments error: {}", fresh.error().text());
    return done(base::Fail(fresh.error()));
  }
  if (fresh->empty() && change.additions.empty() && !change.payments.empty()) {
    log.Infof("session {} has booked every reported payment already", base::Quote(session->id));
    return done(full ? base::Time::Now().Add(options_.grace_time) : session->anticipated_stop_time);
  }
  domain::publicator::Data data{session->id, *std::move(fresh), change.additions};
  uc_pub_->PublishAsync(
      ctx, data,
      [full, grace = options_.grace_time, stop = session->anticipated_stop_time,
       done = std::move(done)](base::Error err) {
        if (err) return done(base::Fail(base::Error::Wrap("publish session changes error", err)));
        if (full) return done(base::Time::Now().Add(grace));
        done(stop);
      });
}

}  // namespace

std::shared_ptr<Usecase> New(Options options,
                             std::shared_ptr<domain::session::Usecase> uc_session,
                             std::shared_ptr<domain::publicator::Usecase> uc_pub,
                             std::shared_ptr<domain::billing::Usecase> uc_billing,
                             std::shared_ptr<domain::client::Usecase> uc_client) {
  return std::make_shared<Interactor>(options, std::move(uc_session), std::move(uc_pub),
                                      std::move(uc_billing), std::move(uc_client));
}

}  // namespace tolldesk::api::usecase
