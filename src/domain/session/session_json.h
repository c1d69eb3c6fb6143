// The JSON form of payments and additions as parts of larger documents (the outbox record
// embeds them). Internal to the domain library.
//
// Thread-safety: stateless.
#pragma once

#include "base/error.h"
#include "base/json_writer.h"
#include "domain/session/session.h"
#include "json/read.h"

namespace tolldesk::domain::session {

void WriteJson(base::JsonWriter& w, const Payment& payment);
void WriteJson(base::JsonWriter& w, const Addition& addition);
base::Error ReadJson(const json::JsonValue& value, Payment& out);
base::Error ReadJson(const json::JsonValue& value, Addition& out);

}  // namespace tolldesk::domain::session
