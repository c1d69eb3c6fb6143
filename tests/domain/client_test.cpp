/*
 * Pins down the text and JSON forms of client ids, names and records. Id parsing is driven by a
 * table that runs each text through both StringToID and BytesToID, so the two must agree on value
 * and on error text. The JSON test builds one client, compares its output with a literal and then
 * decodes that same literal, which ties writer and reader to one format.
 */
#include "domain/client/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/json.h"

namespace tolldesk::domain::client {
namespace {

TEST(StringToIDTest, ParsesDecimalsAndReportsTheParsersErrors) {
  struct Case {
    std::string text;
    uint64_t id;
    std::string error;
  };
  // The parser's error depends on what it meets first, reading left to right.
  // "99999999999999999999x" overflows 64 bits before the x is reached and so reports a range
  // error, while "x99999999999999999999" stops at once with a syntax error. Empty text has a
  // message of its own, and signs, spaces and line ends are refused rather than trimmed.
  const std::vector<Case> cases = {
      {"42", 42, ""},
      {"0042", 42, ""},
      {"0", 0, ""},
      {"18446744073709551615", 18446744073709551615u, ""},
      {"", 0, "invalid client id"},
      {"18446744073709551616", 0,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"99999999999999999999x", 0,
       R"(strconv.ParseUint: parsing "99999999999999999999x": value out of range)"},
      {"+1", 0, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"-1", 0, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"12a", 0, R"(strconv.ParseUint: parsing "12a": invalid syntax)"},
      {"x99999999999999999999", 0,
       R"(strconv.ParseUint: parsing "x99999999999999999999": invalid syntax)"},
      {"\"42\"", 0, R"(strconv.ParseUint: parsing "\"42\"": invalid syntax)"},
      {"42\n", 0, R"(strconv.ParseUint: parsing "42\n": invalid syntax)"},
      {" 42", 0, R"(strconv.ParseUint: parsing " 42": invalid syntax)"},
  };
  for (const Case& c : cases) {
    base::Result<ClientID> id = StringToID(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << c.text << ": " << id.error().text();
      EXPECT_EQ(id->value, c.id);
      // The fallback id 1 appears nowhere in the table, so a failing BytesToID can't pass as a
      // match, not even for the "0" row.
      EXPECT_EQ(BytesToID(c.text).value_or(ClientID{1}), *id);
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error().text(), c.error);
      EXPECT_EQ(BytesToID(c.text).error().text(), c.error);
    }
  }
  // Callers can also tell the two failures apart by error kind, without comparing text.
  EXPECT_TRUE(base::Is(StringToID("1x").error(), ErrSyntax));
  EXPECT_TRUE(base::Is(StringToID("18446744073709551616").error(), ErrRange));
}

TEST(ClientIDTest, TextForms) {
  EXPECT_EQ(ClientID{42}.String(), "42");
  EXPECT_EQ(ClientID{0}.String(), "0");
  EXPECT_EQ(ClientID{18446744073709551615u}.Bytes(), "18446744073709551615");
}

TEST(ClientNamesTest, TypesAndIdentificators) {
  EXPECT_EQ(String(ClientType::kCarsharing), "CARSHARING");
  // A code without a name prints as its decimal number, so String gives usable text for values
  // outside the enumeration too.
  EXPECT_EQ(String(ClientType{5}), "5");
  EXPECT_EQ(String(IdentificatorType::kTransponder), "TRANSPONDER");
  EXPECT_EQ(String(IdentificatorType{-2}), "-2");
  EXPECT_EQ((Identificator{"0042", IdentificatorType::kCardTicketID, false}).String(),
            "CARD/TICKET ID:0042");
  EXPECT_EQ((Identificator{"A123BC", IdentificatorType::kCarNumber, true}).String(),
            "CAR NUMBER:A123BC");
  EXPECT_EQ((Identificator{"x", IdentificatorType{8}, false}).String(), "8:x");
}

TEST(ClientJsonTest, WritesOmitsAndReadsBack) {
  Client client;
  client.id = ClientID{42};
  client.type = ClientType::kAbonement;
  client.card = "0042";
  client.identificators = {{"0042", IdentificatorType::kCardTicketID, false},
                           {"A<1>&", IdentificatorType::kCarNumber, true}};
  client.blocked = true;
  client.persistent = true;
  // The offset is in seconds: -3600 becomes "-01:00" in the JSON.
  client.last_seen = base::Time::Date(2024, 2, 29, 23, 59, 59, 0, -3600);
  // Zero values are left out, so the first identificator has neither "type" nor "inactive".
  // Reading it back must still give kCardTicketID and false, or the equality check below fails.
  const std::string json =
      R"({"id":42,"type":1,"card":"0042","identificators":[{"id":"0042"},)"
      R"({"id":"A\u003c1\u003e\u0026","type":2,"inactive":true}],"blocked":true,"persistent":true,)"
      R"("last_seen":"2024-02-29T23:59:59-01:00"})";
  EXPECT_EQ(ToJson(client), json);
  EXPECT_EQ(client.String(), json);
  base::Result<Client> read = Decode<Client>(json);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, client);

  // An empty client keeps just its time, whereas an empty identificator still writes its id.
  EXPECT_EQ(ToJson(Client{}), R"({"last_seen":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(ToJson(Identificator{}), R"({"id":""})");
  // Ids and types are numbers in JSON. Quoted digits fail here although StringToID accepts the
  // text 42, and the printed name of a type isn't read back.
  EXPECT_FALSE(Decode<Client>(R"({"id":"42"})"));
  EXPECT_FALSE(Decode<Client>(R"({"identificators":[{"type":"CAR NUMBER"}]})"));
}

}  // namespace
}  // namespace tolldesk::domain::client
