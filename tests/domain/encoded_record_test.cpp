/*
 * Checks that JSON grown by repeated Append calls equals the JSON of the whole record written in
 * one go. Each case starts with Encode on a first record and then feeds every later batch to
 * Append, while a plain copy of the data collects the same items. After each step the copy is
 * written out by an independent writer and compared byte for byte.
 */
#include "domain/publicator/encoded_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_writer.h"
#include "domain/session/session_json.h"

namespace tolldesk::domain::publicator {
namespace {

using session::Addition;
using session::Payment;

Payment Pay(const std::string& uin) {
  Payment p;
  p.uin = uin;
  p.amount = 250;
  // Half a second and a +03:00 offset give the date a fraction and a zone that have to come out
  // the same on both paths.
  p.date = base::Time::Date(2024, 3, 1, 10, 0, 0, 500000000, 3 * 3600);
  return p;
}

Addition Add(const std::string& uin) {
  Addition a;
  a.uin = uin;
  a.amount = 40;
  return a;
}

// The record's JSON as a plain writer puts it together, key by key.
std::string Written(const Data& data) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("ID").String(data.id);
  w.Key("Payments");
  // An empty list is written as null, not as []. The first append to such a list therefore has to
  // replace the null with an array instead of adding to one.
  if (data.payments.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Payment& p : data.payments) session::WriteJson(w, p);
    w.EndArray();
  }
  w.Key("Additions");
  if (data.additions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Addition& a : data.additions) session::WriteJson(w, a);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Saves append to the JSON they wrote last instead of decoding it again; what comes out must be
// exactly what writing the whole record gives.
TEST(EncodedRecordTest, AppendingGivesWhatWritingTheWholeRecordGives) {
  struct Case {
    const char* name;
    Data first;
    std::vector<Data> more;
  };
  // Quotes, a backslash, HTML characters, U+2028 and non-ASCII letters make the encoded text
  // differ in length from the raw text, so an append that relied on raw lengths would go wrong.
  Payment odd = Pay("P<&>\"\\");
  odd.card = "4111 \u2028 ünï";
  const std::vector<Case> cases = {
      {"empty record, nothing added", Data{"S", {}, {}}, {Data{"S", {}, {}}}},
      {"payments to none", Data{"S", {}, {}}, {Data{"S", {Pay("P1")}, {}}, Data{"S", {Pay("P2"), Pay("P3")}, {}}}},
      {"payments to some", Data{"S", {Pay("P1")}, {}}, {Data{"S", {Pay("P2")}, {}}}},
      {"additions to none", Data{"S", {Pay("P1")}, {}}, {Data{"S", {}, {Add("A1")}}, Data{"S", {}, {Add("A2")}}}},
      {"both at once", Data{"S", {Pay("P1")}, {Add("A1")}}, {Data{"S", {Pay("P2")}, {Add("A2"), Add("A3")}}}},
      {"nothing added to a full record", Data{"S", {Pay("P1")}, {Add("A1")}}, {Data{"S", {}, {}}}},
      {"escapes in the key and the items", Data{"id \"q\" <x>", {odd}, {}},
       {Data{"id \"q\" <x>", {odd}, {Add("&")}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds everything added so far and is the reference for each comparison.
    Data whole = c.first;
    EncodedRecord record = Encode(c.first);
    EXPECT_EQ(record.json, Written(whole));
    EXPECT_EQ(ToJson(whole), Written(whole));
    for (const Data& more : c.more) {
      whole.payments.insert(whole.payments.end(), more.payments.begin(), more.payments.end());
      whole.additions.insert(whole.additions.end(), more.additions.begin(), more.additions.end());
      // The result goes back in as the next input, so later batches extend JSON that was itself
      // appended to. In "payments to none" the list goes from null to P1, then to P1, P2, P3.
      record = Append(record, more);
      EXPECT_EQ(record.json, Written(whole));
    }
  }
}

}  // namespace
}  // namespace tolldesk::domain::publicator
