/*
 * Feeds XML documents to Decode and compares the filled request structs, then fills response
 * structs and compares the exact text Encode returns. Decode reports failure through a base::Error
 * that tests true when set, and for syntax errors also through an optional line number. The
 * fixtures fix the local zone before a test body runs, because times without an offset depend on
 * it. The last test joins both directions: it turns an encoded response into a request and decodes
 * it again. Expected texts are compared literally, so a change in element order, escaping or error
 * wording in the message code shows up here.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"
#include "base/xml_reader.h"
#include "services/api/controller/partner_xml/messages.h"
#include "services/api/local_zone.h"

namespace tolldesk::api::controller::partner_xml {
namespace {

using domain::session::AdditionType;

// The base sets TZ to "<+03>-3" before each test. POSIX counts the offset westward, so -3 there
// means three hours ahead of UTC.
class DecodeTest : public testing::LocalZoneTest {};

TEST_F(DecodeTest, ParkingCheckRequest) {
  // One document gathers the lenient rules: an unknown attribute and an unknown element are
  // skipped, a comment before the root is allowed, and CDATA and references both end up as plain
  // text. The two SessionId elements are there to show which one wins.
  const std::string doc = R"(<?xml version="1.0" encoding="utf-8"?>
<!-- a partner's comment -->
<Request Operation="ParkingCheck" RecordVersion="2" NumRequest=" 17 " Unknown="x">
  <TermId>T-9</TermId>
  <CarNo> </CarNo>
  <PartnerId> bank1 </PartnerId>
  <ParkingId>P1</ParkingId>
  <PlaceOwnerId>-3</PlaceOwnerId>
  <CardId><![CDATA[00<42>]]></CardId>
  <CardUid>a&amp;b&#x41;&#66;</CardUid>
  <SessionId>first</SessionId>
  <SessionId>second</SessionId>
  <Extra><CardId>nested is not mine</CardId></Extra>
</Request>)";
  ParkingCheckRequest r;
  // The Decode call in the message runs again only when the assertion fails, to print the reason.
  ASSERT_FALSE(Decode(doc, r)) << Decode(doc, r).text();
  EXPECT_EQ(r.operation, "ParkingCheck");
  EXPECT_EQ(r.record_version, 2);
  // Blanks around a number are dropped, so " 17 " gives 17, whereas texts such as PartnerId keep
  // theirs. Blanks alone are not a number and fail, as the "num request blank" case below shows.
  EXPECT_EQ(r.num_request, 17);
  EXPECT_EQ(r.partner_id, " bank1 ");  // texts are read unchanged
  EXPECT_EQ(r.parking_id, "P1");
  EXPECT_EQ(r.place_owner_id, -3);
  // Only direct children of the root count. If the reader matched names at any depth, the later
  // CardId inside Extra would override this value.
  EXPECT_EQ(r.card_id, "00<42>");
  // &#x41; is hexadecimal 65, the letter A, and &#66; is decimal, the letter B.
  EXPECT_EQ(r.card_uid, "a&bAB");
  EXPECT_EQ(r.session_id, "second");  // a later element overrides
  EXPECT_EQ(r.car_no, " ");           // blanks are a value
  EXPECT_EQ(r.term_id, "T-9");
}

TEST_F(DecodeTest, AbsentFieldsStayZero) {
  ParkingCheckRequest r;
  // Decode checks form, not completeness: a request without an operation or any field still reads
  // without error. Callers have to check for required values themselves.
  ASSERT_FALSE(Decode("<Request/>", r));
  EXPECT_EQ(r, ParkingCheckRequest{});
  ParkInfoPayRequest p;
  // An empty container adds no entry, whether it is self-closed or written as an open and close
  // pair, so both vectors stay empty and the struct equals a default one.
  ASSERT_FALSE(Decode("<Request><Payments/><Additionals></Additionals></Request>", p));
  EXPECT_EQ(p, ParkInfoPayRequest{});
}

TEST_F(DecodeTest, ParkInfoPayRequestWithPaymentsAndAdditions) {
  // The document mixes three ways to write the same moment: without an offset, with +03:00 and
  // with Z. It also holds two Payments containers, a foreign Note between payments, an empty
  // Amount, and the largest amount that fits 32 unsigned bits, 4294967295.
  const std::string doc = R"(<Request Operation="ParkInfoPay" RecordVersion="3">
  <PartnerId>bank1</PartnerId><PlaceId>5</PlaceId><PlaceOwnerId>6</PlaceOwnerId>
  <PlaceExternalId>PE</PlaceExternalId><TermId>T1</TermId><CardId>0042</CardId>
  <CardUid>U</CardUid><SessionId>S</SessionId><ExternalParkSessionId>E</ExternalParkSessionId>
  <StartTime>st</StartTime><StopTime>sp</StopTime><AnticipatedStopTime>at</AnticipatedStopTime>
  <Status>ok</Status><CarNo>A1</CarNo><RequestTime>2024-03-01 10:15:00</RequestTime>
  <Payments>
    <Payment>
      <Uin>P1</Uin><ExternalUin>E1</ExternalUin><RRN>R1</RRN><AuthCode>A1</AuthCode>
      <TerminalID>ignored</TerminalID><CardNum>4111</CardNum>
      <DateTime>2024-03-01T10:15:00+03:00</DateTime><Amount>4294967295</Amount>
      <Type>FULL</Type><PaymentType>Parking_PayCard</PaymentType>
    </Payment>
    <Note>not a payment</Note>
    <Payment><Uin>P2</Uin><Amount></Amount></Payment>
  </Payments>
  <Payments><Payment><Uin>P3</Uin></Payment></Payments>
  <Additionals>
    <Addition>
      <Uin>A1</Uin><Type>2</Type><Name>barrier</Name><Reason>broken</Reason>
      <TerminalID>T</TerminalID><Amount>-150</Amount><DateTime>2024-03-01T07:15:00Z</DateTime>
      <Optional>True</Optional>
    </Addition>
  </Additionals>
</Request>)";
  ParkInfoPayRequest r;
  base::Error err = Decode(doc, r);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.operation, "ParkInfoPay");
  EXPECT_EQ(r.record_version, 3);
  EXPECT_EQ(r.place_id, 5);
  EXPECT_EQ(r.place_owner_id, 6);
  EXPECT_EQ(r.place_external_id, "PE");
  EXPECT_EQ(r.term_id, "T1");
  EXPECT_EQ(r.card_id, "0042");
  EXPECT_EQ(r.card_uid, "U");
  EXPECT_EQ(r.external_session_id, "E");
  EXPECT_EQ(r.start_time, "st");
  EXPECT_EQ(r.stop_time, "sp");
  EXPECT_EQ(r.anticipated_stop_time, "at");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.car_no, "A1");
  // The last argument is the offset from UTC in seconds, here 0. RequestTime has no offset and is
  // taken as local, so 10:15 minus three hours is 07:15 UTC. The other two forms must match it
  // too, so equality has to compare instants and not the offsets they were written with.
  const base::Time instant = base::Time::Date(2024, 3, 1, 7, 15, 0, 0, 0);
  EXPECT_EQ(r.request_time, instant);

  // Payments from repeated containers are appended in document order: P1 and P2 from the first, P3
  // from the second. Note is skipped and does not count.
  ASSERT_EQ(r.payments.size(), 3u);
  const Payment& p = r.payments[0];
  EXPECT_EQ(p.uin, "P1");
  EXPECT_EQ(p.external_uin, "E1");
  EXPECT_EQ(p.rrn, "R1");
  EXPECT_EQ(p.auth_code, "A1");
  EXPECT_EQ(p.terminal, "ignored");
  EXPECT_EQ(p.card, "4111");
  EXPECT_EQ(p.date_time, instant);
  EXPECT_EQ(p.amount, 4294967295u);
  EXPECT_EQ(p.type, "FULL");
  EXPECT_EQ(p.payment_type, "Parking_PayCard");
  EXPECT_EQ(r.payments[1].uin, "P2");
  // An empty Amount reads as zero instead of failing. An empty DateTime is treated differently and
  // is an error, so the zero time checked next comes from the element being absent.
  EXPECT_EQ(r.payments[1].amount, 0u);
  EXPECT_TRUE(r.payments[1].date_time.IsZero());
  EXPECT_EQ(r.payments[2].uin, "P3");

  ASSERT_EQ(r.additions.size(), 1u);
  const Addition& a = r.additions[0];
  EXPECT_EQ(a.uin, "A1");
  // The wire carries the addition type as a number: 2 stands for this value, and 1 for kEvacuation
  // in the encoding test below. A word in its place is refused.
  EXPECT_EQ(a.type, AdditionType::kBrokenBarrier);
  EXPECT_EQ(a.name, "barrier");
  EXPECT_EQ(a.reason, "broken");
  EXPECT_EQ(a.terminal_id, "T");
  EXPECT_EQ(a.amount, -150);
  EXPECT_EQ(a.date_time, instant);
  // The flag was written as "True", so the capitalised spelling is accepted, while "yes" is among
  // the failures below.
  EXPECT_TRUE(a.optional);
}

// Every way a request fails to read. Each document is otherwise valid.
TEST_F(DecodeTest, FailuresFailTheWholeDocument) {
  // Wraps the fragment in an otherwise valid request, so that a failure can only come from the
  // fragment itself.
  auto payment = [](const std::string& inner) {
    return "<Request Operation=\"ParkInfoPay\"><Payments><Payment>" + inner +
           "</Payment></Payments></Request>";
  };
  auto addition = [](const std::string& inner) {
    return "<Request><Additionals><Addition>" + inner + "</Addition></Additionals></Request>";
  };
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // a part of the error text
    // True when the text is not well-formed XML, so the error must match base::ErrXmlSyntax.
    // Well-formed documents with a wrong root, an unsupported encoding or an unreadable value must
    // not match it, which lets a caller tell the two kinds apart.
    bool syntax;
  };
  // Literals holding a NUL need an explicit length, as std::string would otherwise stop at the
  // first one: 38 counts every byte of the "NUL" document. Number cases sit just past a limit:
  // 4294967296 is 2^32 and 9223372036854775808 is 2^63, one more than the largest signed 64-bit
  // value. Value errors name the path from the outer element to the inner one, as in Payments,
  // Payment, Amount. A long entity name is cut in the message: the ampersand and 39 of its 100
  // letters are kept, then "...".
  const Case cases[] = {
      {"wrong root", "<Response Operation=\"ParkInfoPay\"/>",
       "expected element type <Request> but have <Response>", false},
      {"root in other case", "<request/>", "expected element type <Request> but have <request>",
       false},
      {"two roots", "<Request/><Request/>", "more than one root element", false},
      {"empty", "", "XML syntax error on line 1", true},
      {"blanks only", " \n ", "XML syntax error on line 2", true},
      {"not XML", "RecordVersion=2", "XML syntax error on line 1", true},
      {"unclosed", "<Request>\n<PartnerId>x</PartnerId>\n", "XML syntax error on line", true},
      {"mismatched", "<Request><CardId>1</CardUid></Request>", "XML syntax error on line 1", true},
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Request/>",
       "encoding \"ISO-8859-1\" is not supported", false},
      {"utf-16 declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Request/>",
       "encoding \"UTF-16\" is not supported", false},
      {"invalid utf-8", "<Request>\n<CardId>\xC3\x28</CardId></Request>",
       "XML syntax error on line 2: invalid UTF-8", true},
      {"latin-1 bytes", "<Request><CarNo>\xE4\xF6</CarNo></Request>", "invalid UTF-8", true},
      {"overlong utf-8", "<Request><CarNo>\xC0\xAF</CarNo></Request>", "invalid UTF-8", true},
      {"utf-16 bytes", std::string("\xFF\xFE<\0R\0", 6), "invalid UTF-8", true},
      {"control character", "<Request><CardId>1\x01</CardId></Request>",
       "illegal character code U+0001", true},
      {"NUL", std::string("<Request><CardId>1\0</CardId></Request>", 38),
       "illegal character code U+0000", true},
      {"U+FFFF", "<Request><CardId>\xEF\xBF\xBF</CardId></Request>",
       "illegal character code U+FFFF", true},
      {"control by reference", "<Request><CardId>1&#1;</CardId></Request>",
       "illegal character code U+0001", true},
      {"NUL by reference", "<Request><CardId>1&#0;2</CardId></Request>",
       "illegal character code U+0000", true},
      {"NUL by hex reference", "<Request>\n<CardId>1&#x0000;2</CardId></Request>",
       "XML syntax error on line 2: illegal character code U+0000", true},
      {"surrogate by reference", "<Request><CardId>&#xD800;</CardId></Request>",
       "illegal character code U+D800", true},
      {"past U+10FFFF by reference", "<Request><CardId>&#x110000;</CardId></Request>",
       "invalid character entity &#x110000;", true},
      // 2^32 + 65: no wrap-around to "A".
      {"past 32 bits by reference", "<Request><CardId>&#4294967361;</CardId></Request>",
       "invalid character entity &#4294967361;", true},
      {"hex reference with X", "<Request><CardId>&#X41;</CardId></Request>",
       "invalid character entity &#X41;", true},
      {"reference without digits", "<Request><CardId>&#;</CardId></Request>",
       "invalid character entity &#;", true},
      {"reference with a letter", "<Request><CardId>&#12a;</CardId></Request>",
       "invalid character entity &#12a;", true},
      {"bare ampersand", "<Request>\n<CardId>a & b</CardId></Request>",
       "XML syntax error on line 2: invalid character entity & (no semicolon)", true},
      {"unterminated entity", "<Request><CardId>&amp</CardId></Request>",
       "invalid character entity &amp (no semicolon)", true},
      {"undefined entity", "<Request><CarNo>A&nbsp;1</CarNo></Request>",
       "invalid character entity &nbsp;", true},
      {"undefined entity in attribute", "<Request\n Operation=\"Park&copy;\"/>",
       "XML syntax error on line 2: invalid character entity &copy;", true},
      {"bare ampersand in attribute", "<Request Operation=\"a&b\"/>",
       "invalid character entity &b (no semicolon)", true},
      {"entity in other case", "<Request><CardId>&AMP;</CardId></Request>",
       "invalid character entity &AMP;", true},
      {"long undefined entity",
       "<Request><CardId>&" + std::string(100, 'x') + ";</CardId></Request>",
       "invalid character entity &" + std::string(39, 'x') + "...;", true},
      {"U+FFFF by reference", "<Request><CardId>&#xFFFF;</CardId></Request>",
       "illegal character code U+FFFF", true},
      {"control in attribute", "<Request Operation=\"&#2;\"/>", "illegal character code U+0002",
       true},
      {"record version word", "<Request RecordVersion=\"two\"/>",
       "read attribute RecordVersion error: strconv.ParseInt: parsing \"two\": invalid syntax",
       false},
      {"record version huge", "<Request RecordVersion=\"99999999999999999999\"/>",
       "value out of range", false},
      {"num request blank", "<Request NumRequest=\" \"/>", "read attribute NumRequest error",
       false},
      {"place owner", "<Request><PlaceOwnerId>1.5</PlaceOwnerId></Request>",
       "read element PlaceOwnerId error", false},
      {"amount negative", payment("<Amount>-5</Amount>"),
       "read element Payments error: read element Payment error: read element Amount error: "
       "strconv.ParseUint: parsing \"-5\": invalid syntax",
       false},
      {"amount past 32 bits", payment("<Amount>4294967296</Amount>"), "value out of range", false},
      {"amount with unit", payment("<Amount>10 RUB</Amount>"), "invalid syntax", false},
      {"payment time empty", payment("<DateTime></DateTime>"),
       "read element DateTime error: parsing time \"\"", false},
      {"payment time leading space", payment("<DateTime> 2024-03-01T10:15:00</DateTime>"),
       "read element DateTime error", false},
      {"payment time dotted", payment("<DateTime>01.03.2024 10:15</DateTime>"),
       "read element DateTime error", false},
      {"request time empty", "<Request><RequestTime/></Request>", "read element RequestTime error",
       false},
      {"addition type", addition("<Type>EVACUATION</Type>"), "read element Type error", false},
      {"addition amount", addition("<Amount>9223372036854775808</Amount>"), "value out of range",
       false},
      {"addition flag", addition("<Optional>yes</Optional>"),
       "strconv.ParseBool: parsing \"yes\": invalid syntax", false},
      {"addition time", addition("<DateTime>tomorrow</DateTime>"), "read element DateTime error",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkInfoPayRequest r;
    // Starts at 0, so the later check for a positive value proves that Decode set it for syntax
    // errors.
    int line = 0;
    base::Error err = Decode(c.doc, r, &line);
    // A failed ASSERT leaves the whole test function, so the remaining cases are then not run. The
    // EXPECT checks below let the loop go on.
    ASSERT_TRUE(err);
    // Searches for a part of the text, since value errors are wrapped in the names of the
    // enclosing elements.
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    EXPECT_EQ(base::Is(err, base::ErrXmlSyntax), c.syntax) << err.text();
    if (c.syntax) {
      EXPECT_GT(line, 0);
    }
  }
}

TEST_F(DecodeTest, SyntaxErrorReportsItsLine) {
  ParkingCheckRequest r;
  int line = 0;
  base::Error err = Decode("<Request>\n<CardId>1</CardId>\n<CarNo>2</Car>\n</Request>", r, &line);
  ASSERT_TRUE(base::Is(err, base::ErrXmlSyntax));
  // Lines count from 1. The first two are well formed, and CarNo closed by Car stands on the
  // third. The number and the error text must agree.
  EXPECT_EQ(line, 3);
  EXPECT_TRUE(err.text().starts_with("XML syntax error on line 3: ")) << err.text();
}

TEST_F(DecodeTest, DeclaredUtf8InAnyCaseAndByteOrderMarkAreAccepted) {
  // The encoding name is compared without regard to case, and leaving it out is fine. The last
  // document starts with the three bytes of the UTF-8 byte order mark, which must be dropped
  // before the root is looked for.
  for (const std::string doc :
       {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Request><CardId>1</CardId></Request>",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><Request><CardId>1</CardId></Request>",
        "<?xml version=\"1.0\" encoding=\"Utf-8\"?><Request><CardId>1</CardId></Request>",
        "<?xml version=\"1.0\"?><Request><CardId>1</CardId></Request>",
        "\xEF\xBB\xBF<Request><CardId>1</CardId></Request>"}) {
    SCOPED_TRACE(doc);
    ParkingCheckRequest r;
    base::Error err = Decode(doc, r);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(r.card_id, "1");
  }
  ParkingCheckRequest r;
  // Raw multi-byte text passes through unchanged. References become UTF-8 of the needed length:
  // &#10; is a line feed, &#1052; is a two-byte Cyrillic letter and &#x1F697; takes four bytes.
  ASSERT_FALSE(Decode(
      "<Request><CarNo>М001ММ77</CarNo><CardId>&#10;&#x41;&#1052;&#x1F697;</CardId></Request>", r));
  EXPECT_EQ(r.car_no, "М001ММ77");
  EXPECT_EQ(r.card_id, "\nAМ\U0001F697");

  // XML's five entities in texts and attributes; in CDATA and comments '&' is a plain character.
  r = {};
  // &nbsp; is an error in ordinary text, so this document reads only if the scan for references
  // leaves out comments and CDATA. Decimal 233 and hexadecimal e9 are the same character.
  ASSERT_FALSE(
      Decode("<Request Operation=\"&lt;&gt;&amp;&apos;&quot;&#233;\"><!-- a & &nbsp; -->"
             "<CarNo>&lt;&gt;&amp;&apos;&quot;</CarNo>"
             "<CardId><![CDATA[a & &nbsp;]]>&#xe9;</CardId></Request>",
             r));
  EXPECT_EQ(r.operation, "<>&'\"\u00e9");
  EXPECT_EQ(r.car_no, "<>&'\"");
  // CDATA and the text after it join into one value, in order.
  EXPECT_EQ(r.card_id, "a & &nbsp;\u00e9");
}

TEST_F(DecodeTest, HostileDocumentsAreRefusedCleanly) {
  // Entity definitions never get a chance to expand: any document type declaration is refused.
  const std::string laughs = R"(<?xml version="1.0"?>
<!DOCTYPE Request [
 <!ENTITY lol "lol">
 <!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
]>
<Request><CardId>&lol3;</CardId></Request>)";
  const std::string external =
      R"(<!DOCTYPE Request [<!ENTITY x SYSTEM "file:///etc/passwd">]><Request><CardId>&x;</CardId></Request>)";
  // About 700,000 bytes, so the size limit does not refuse it first. It also holds more elements
  // than the node limit allows, but the depth limit is reached after 33 open elements, long before
  // that. A recursive reader without such a limit could run out of stack here.
  std::string deep = "<Request>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  deep += "</Request>";
  // The digits alone fill the byte limit, so the tags around them push the document over it.
  std::string huge =
      "<Request><CardId>" + std::string(kMaxDocumentBytes, '1') + "</CardId></Request>";
  // With the root this makes kMaxNodes + 1 elements, one too many. At four bytes each, 20000 of
  // them take some 80,000 bytes, far below the size limit, and they are siblings, so depth plays
  // no part.
  std::string many = "<Request>";
  for (size_t i = 0; i < kMaxNodes; ++i) many += "<a/>";
  many += "</Request>";

  struct Case {
    const char* name;
    // Refers to the strings above instead of copying them, some of which are large. They must
    // outlive the table.
    const std::string& doc;
    std::string error;
  };
  const Case cases[] = {
      {"entity expansion", laughs, "document type declarations are not accepted"},
      {"external entity", external, "document type declarations are not accepted"},
      {"deep nesting", deep, "nested deeper than 32 levels"},
      {"huge", huge, "exceeds the limit of 1048576 bytes"},
      {"too many elements", many, "more than 20000 elements and attributes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkingCheckRequest r;
    base::Error err = Decode(c.doc, r);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    // A refused document must not leave its CardId behind in the struct.
    EXPECT_TRUE(r.card_id.empty());
  }

  // Nesting up to the limit is fine.
  std::string nested = "<Request>";
  // Counting starts at 2 because the root is level 1. With a limit of 32 this opens 31 elements,
  // the last one exactly at the limit. CardId follows after they are closed, so it is a direct
  // child of the root and is read.
  for (int i = 2; i <= kMaxDepth; ++i) nested += "<a>";
  for (int i = 2; i <= kMaxDepth; ++i) nested += "</a>";
  nested += "<CardId>1</CardId></Request>";
  ParkingCheckRequest r;
  base::Error err = Decode(nested, r);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.card_id, "1");
}

TEST_F(DecodeTest, ManyPaymentsWithinTheLimit) {
  std::string doc = "<Request><Payments>";
  // Each payment is three elements, so with the root and Payments there are 6002, well under the
  // limit of 20000.
  for (int i = 0; i < 2000; ++i) {
    doc += "<Payment><Uin>P" + std::to_string(i) + "</Uin><Amount>" + std::to_string(i) +
           "</Amount></Payment>";
  }
  doc += "</Payments></Request>";
  ParkInfoPayRequest r;
  ASSERT_FALSE(Decode(doc, r));
  ASSERT_EQ(r.payments.size(), 2000u);
  // The last entry shows that none was lost and that the order was kept.
  EXPECT_EQ(r.payments[1999].uin, "P1999");
  EXPECT_EQ(r.payments[1999].amount, 1999u);
}

// kOffset from the base is 10800 seconds. Passed to base::Time::Date, it gives times that are
// written with +03:00.
class EncodeTest : public testing::LocalZoneTest {};

TEST_F(EncodeTest, ParkingCheckResponseInTableOrderCompact) {
  ParkingCheckResponse r;
  r.operation = "ParkingCheckResponse";
  r.record_version = 1;
  r.result_code = 1;
  r.partner_id = " bank1 ";
  r.card_id = "0042";
  r.session_id = "S1";
  r.external_session_id = " bank1 :ps:T1";
  // The start and anticipated stop times are texts here and are written as they stand. The request
  // and answer times below are base::Time values that Encode formats.
  r.start_time = "2024-03-01T10:15:00+03:00";
  r.anticipated_stop_time = "0001-01-01T00:00:00Z";
  r.cost = 500;
  r.amount_sum = 0;
  r.total_charge = 500;
  Payment p;
  p.uin = "P<1>";
  p.terminal = "T1";
  p.date_time = base::Time::Date(2024, 3, 1, 10, 0, 0, 0, kOffset);
  // Zero on purpose: the amount of a payment is written even when it is 0.
  p.amount = 0;
  p.payment_type = "Parking_Cash";
  r.payments = {p};
  Addition a;
  a.uin = "A1";
  a.type = AdditionType::kEvacuation;
  a.amount = 150;
  r.additions = {a};
  r.can_extend = 1;
  r.can_stop = 1;
  r.request_time = base::Time::Date(2024, 3, 1, 10, 15, 1, 0, kOffset);
  r.answer_time = base::Time::Date(2024, 3, 1, 10, 15, 1, 0, kOffset);

  // The payment's type was left empty and its element is missing, while other empty payment texts,
  // such as ExternalUin and RRN, appear as empty elements. ErrorInfo is missing too. The addition
  // has no time set, and its DateTime is written as the zero time.
  EXPECT_EQ(Encode(r, false),
            "<Response Operation=\"ParkingCheckResponse\" RecordVersion=\"1\" ResultCode=\"1\">"
            "<PartnerId> bank1 </PartnerId><CardId>0042</CardId><SessionId>S1</SessionId>"
            "<ExternalParkSessionId> bank1 :ps:T1</ExternalParkSessionId>"
            "<StartTime>2024-03-01T10:15:00+03:00</StartTime>"
            "<AnticipatedStopTime>0001-01-01T00:00:00Z</AnticipatedStopTime>"
            "<Cost>500</Cost><AmountSum>0</AmountSum><TotalCharge>500</TotalCharge>"
            "<Payments><Payment><Uin>P&lt;1&gt;</Uin><ExternalUin></ExternalUin><RRN></RRN>"
            "<AuthCode></AuthCode><TerminalID>T1</TerminalID><CardNum></CardNum>"
            "<DateTime>2024-03-01T10:00:00+03:00</DateTime><Amount>0</Amount>"
            "<PaymentType>Parking_Cash</PaymentType></Payment></Payments>"
            "<Additionals><Addition><Uin>A1</Uin><Type>1</Type><Name></Name><Reason></Reason>"
            "<TerminalID></TerminalID><Amount>150</Amount><DateTime>0001-01-01T00:00:00Z</DateTime>"
            "<Optional>false</Optional></Addition></Additionals>"
            "<CanExtend>1</CanExtend><CanStop>1</CanStop>"
            "<RequestTime>2024-03-01T10:15:01+03:00</RequestTime>"
            "<AnswerTime>2024-03-01T10:15:01+03:00</AnswerTime></Response>");
}

// An answer longer than the room the writer takes at first is written whole as it grows.
TEST_F(EncodeTest, LongAnswersAreWrittenWhole) {
  ParkingCheckResponse r;
  r.operation = "ParkingCheckResponse";
  r.record_version = 1;
  std::string payments;
  // The expected text grows in the same loop from the same values, so a lost, repeated or
  // misplaced piece anywhere in the answer breaks the comparison. The index also serves as the
  // seconds of the time, which stays valid because 39 is below 60.
  for (int i = 0; i < 40; ++i) {
    Payment p;
    p.uin = "P" + std::to_string(i);
    p.date_time = base::Time::Date(2024, 3, 1, 10, 0, i, 0, kOffset);
    p.amount = 100 + i;
    p.payment_type = "Parking_Cash";
    r.payments.push_back(p);
    payments += "<Payment><Uin>" + p.uin +
                "</Uin><ExternalUin></ExternalUin><RRN></RRN><AuthCode></AuthCode>"
                "<TerminalID></TerminalID><CardNum></CardNum><DateTime>" +
                p.date_time.FormatRFC3339Nano() + "</DateTime><Amount>" + std::to_string(p.amount) +
                "</Amount><PaymentType>Parking_Cash</PaymentType></Payment>";
  }
  const std::string zero = "0001-01-01T00:00:00Z";
  // Shows what is written without being set: ResultCode, CardId, the three sums and both times.
  // PartnerId, SessionId, CanExtend, CanStop, Additionals and others left at their defaults are
  // omitted.
  EXPECT_EQ(Encode(r, false),
            "<Response Operation=\"ParkingCheckResponse\" RecordVersion=\"1\" ResultCode=\"0\">"
            "<CardId></CardId><Cost>0</Cost><AmountSum>0</AmountSum><TotalCharge>0</TotalCharge>"
            "<Payments>" +
                payments + "</Payments><RequestTime>" + zero + "</RequestTime><AnswerTime>" + zero +
                "</AnswerTime></Response>");
}

TEST_F(EncodeTest, FailedParkingCheckWritesOnlyWhatIsSet) {
  ParkingCheckResponse r;
  r.operation = "ParkingCheckResponse";
  r.record_version = 1;
  r.error_info = "invalid RecordVersion 1";
  // A negative charge is written with its sign, not omitted or clamped.
  r.total_charge = -1;
  // ErrorInfo comes after the sums and before the times, although it was set before the charge:
  // the position follows the table of fields, not the order of assignment.
  EXPECT_EQ(Encode(r, false),
            "<Response Operation=\"ParkingCheckResponse\" RecordVersion=\"1\" ResultCode=\"0\">"
            "<CardId></CardId><Cost>0</Cost><AmountSum>0</AmountSum><TotalCharge>-1</TotalCharge>"
            "<ErrorInfo>invalid RecordVersion 1</ErrorInfo>"
            "<RequestTime>0001-01-01T00:00:00Z</RequestTime>"
            "<AnswerTime>0001-01-01T00:00:00Z</AnswerTime></Response>");
}

TEST_F(EncodeTest, PrettyIndentsByTwoBlanks) {
  ParkInfoPayResponse r;
  r.operation = "ParkInfoPayResponse";
  r.record_version = 1;
  r.result_code = 1;
  r.partner_id = "bank1";
  r.answer_time = base::Time::Date(2024, 3, 1, 10, 15, 1, 0, kOffset);
  // Line breaks stand between elements, never inside one that holds only text, since texts are
  // read back unchanged and added blanks would become part of the value. There is no line break
  // after the closing tag.
  EXPECT_EQ(Encode(r, true),
            "<Response Operation=\"ParkInfoPayResponse\" RecordVersion=\"1\" ResultCode=\"1\">\n"
            "  <PartnerId>bank1</PartnerId>\n"
            "  <AnticipatedStopTime>0001-01-01T00:00:00Z</AnticipatedStopTime>\n"
            "  <AnswerTime>2024-03-01T10:15:01+03:00</AnswerTime>\n"
            "</Response>");
  // The same response without the flag differs only in the blanks and line breaks between
  // elements.
  EXPECT_EQ(Encode(r, false),
            "<Response Operation=\"ParkInfoPayResponse\" RecordVersion=\"1\" ResultCode=\"1\">"
            "<PartnerId>bank1</PartnerId>"
            "<AnticipatedStopTime>0001-01-01T00:00:00Z</AnticipatedStopTime>"
            "<AnswerTime>2024-03-01T10:15:01+03:00</AnswerTime></Response>");

  ParkingCheckResponse c;
  // One default payment is enough to reach the third level, where the indent is six blanks. An
  // empty text keeps both tags on one line.
  c.payments = {Payment{}};
  const std::string pretty = Encode(c, true);
  EXPECT_NE(pretty.find("  <Payments>\n    <Payment>\n      <Uin></Uin>\n"), std::string::npos)
      << pretty;
  EXPECT_NE(pretty.find("      <Amount>0</Amount>\n    </Payment>\n  </Payments>\n"),
            std::string::npos)
      << pretty;
}

TEST_F(EncodeTest, TextsAreEscaped) {
  ParkInfoPayResponse r;
  r.operation = "a\"b'c";
  // Holds a control character and the byte FF, which is not valid UTF-8. Decode refuses such
  // input, but Encode has to produce a readable document from any text, so it writes the
  // replacement character U+FFFD for each. The valid multi-byte tick stays as it is.
  r.error_info = "get client error: <x> & \"y\"\n\ttab\r\x01 \xFF ok ✓";
  const std::string doc = Encode(r, false);
  EXPECT_NE(doc.find("Operation=\"a&#34;b&#39;c\""), std::string::npos) << doc;
  // Line feed, tab and carriage return are written as references, because an XML reader may
  // otherwise change them: a raw carriage return, for instance, is normalised to a line feed.
  EXPECT_NE(doc.find("<ErrorInfo>get client error: &lt;x&gt; &amp; "
                     "&#34;y&#34;&#xA;&#x9;tab&#xD;\xEF\xBF\xBD \xEF\xBF\xBD ok ✓</ErrorInfo>"),
            std::string::npos)
      << doc;

  // A payment text full of markup reads back unchanged from what was written.
  ParkingCheckResponse c;
  Payment p;
  // Written raw, this would close Uin early and add an Amount of 999 to the payment.
  p.uin = "</Uin><Amount>999</Amount>";
  p.card = "<![CDATA[x]]>";
  c.payments = {p};
  const std::string check = Encode(c, false);
  EXPECT_NE(check.find("<Uin>&lt;/Uin&gt;&lt;Amount&gt;999&lt;/Amount&gt;</Uin>"),
            std::string::npos)
      << check;
  ParkInfoPayRequest back;
  std::string as_request = check;
  // Decode accepts only a Request root, so the root's name is swapped at both ends and everything
  // between stays as Encode wrote it. The second replacement takes the size afresh, since the
  // first one shortened the text by a byte, and relies on compact output ending exactly with the
  // closing tag.
  as_request.replace(0, std::string("<Response").size(), "<Request");
  as_request.replace(as_request.size() - std::string("</Response>").size(), std::string::npos,
                     "</Request>");
  // This also requires that the zero times Encode writes for unset fields can be read back by
  // Decode.
  ASSERT_FALSE(Decode(as_request, back)) << Decode(as_request, back).text();
  ASSERT_EQ(back.payments.size(), 1u);
  EXPECT_EQ(back.payments[0].uin, p.uin);
  EXPECT_EQ(back.payments[0].card, p.card);
}

}  // namespace
}  // namespace tolldesk::api::controller::partner_xml
