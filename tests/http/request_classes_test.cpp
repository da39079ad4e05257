// Rules of the request record, URL parsing, response helpers and log masking.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/qorBase64.h"
#include "http/qorHTTP2_Classes.h"
#include "http/qorHTTP2_Client.h"
#include "http/qorHTTP_Client.h"
#include "http/qorHTTP_IdHTTP.h"
#include "http/qorTCP_Client.h"

namespace {

// Both success and failure rows compare the whole result, because a refused URL still fills its
// outputs: "no-slashes" returns false, yet gives the full text as protocol, an empty host, port
// 443 and path "/".
TEST(ParseURL, SplitsHostPortAndPathAsSpecifiedForEveryForm) {
  struct Case {
    std::string URL;
    bool Ok;
    std::string Protocol, Host;
    int Port;
    std::string Path;
  };
  // The path is put together from items split at "/": empty items stay, so "/a//b/" keeps its
  // double slash, while quotes around an item are dropped and protect the slash inside, so "q/r"
  // comes out as q/r. The case of protocol and host is kept as typed.
  const std::vector<Case> cases = {
      {"https://example.org/v1/x", true, "https", "example.org", 443, "/v1/x"},
      {"http://example.org/a", true, "http", "example.org", 443, "/a"},  // still 443: TLS always
      {"https://h:8443/a/b?x=1", true, "https", "h", 8443, "/a/b?x=1"},
      {"https://h", true, "https", "h", 443, "/"},
      {"https://h/", true, "https", "h", 443, "/"},
      {"https://h/a//b/", true, "https", "h", 443, "/a//b/"},
      {"HTTPS://H:1/p", true, "https", "H", 1, "/p"},
      {"https://h:1:2/p", true, "https", "h", 443, "/p"},      // not exactly two parts: the port stays
      {"https://h/a b/c", true, "https", "h", 443, "/a/b/c"},  // blanks end an item
      {"https://h/\"q/r\"/s", true, "https", "h", 443, "/q/r/s"},
      {"no-slashes", false, "no-slashes", "", 443, "/"},
      {"https:/one-slash", false, "https", "", 443, "/"},
      {"", false, "", "", 443, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    std::string proto, host, path;
    // Starting from -1 shows that the parser itself writes 443 when the URL names no port, rather
    // than leaving the caller's value in place.
    int port = -1;
    EXPECT_EQ(TqorHTTP2CLient_Base::ParseURL(c.URL, proto, host, port, path), c.Ok);
    EXPECT_EQ(proto, c.Protocol);
    EXPECT_EQ(host, c.Host);
    EXPECT_EQ(port, c.Port);
    EXPECT_EQ(path, c.Path);
  }
  std::string proto, host, path;
  int port;
  // A port that is not a number raises an exception instead of returning false, so callers meet
  // two kinds of failure: "no-slashes" gives false, "8a" throws.
  EXPECT_THROW(TqorHTTP2CLient_Base::ParseURL("https://h:8a/p", proto, host, port, path), EConvertError);
}

TEST(HTTP2Request, HeaderLinesHoldOnlyWhatIsSetInTableOrder) {
  TqorHTTP2Request r;
  EXPECT_EQ(r.HeaderLines(),
            (std::vector<std::string>{"accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
                                      "user-agent: Mozilla/5.0 (Qorvane 2024.9.0)"}));
  // Accept and user agent are the two headers a new record sends by itself. Emptying them leaves a
  // record without header lines, which is why many tests below start this way.
  r.SetAccept("");
  r.SetUserAgent("");
  r.SetCharSet("utf-8");  // without a content type: nothing
  EXPECT_TRUE(r.HeaderLines().empty());
  r.SetContentType("application/json");
  r.SetConnection("keep-alive");
  r.SetTransferEncoding("chunked");
  r.SetBearerAuthentication(true);
  r.SetBearerToken("T");
  // The custom line is added before the cookie but expected after it: the order comes from the
  // record's own table with custom lines last, not from the order of the calls.
  r.CustomHeaders().Add("X-A: 1");
  r.AddCookie("n", "v");
  EXPECT_EQ(r.HeaderLines(), (std::vector<std::string>{"content-type: application/json; charset=utf-8",
                                                       "connection: keep-alive", "transfer-encoding: chunked",
                                                       "authorization: Bearer T", "cookie: n=v", "X-A: 1"}));
}

// The nine bytes 4A FC 72 67 65 6E 3A 70 3F encode to twelve base64 characters without padding.
// The ü is the single byte FC here, where UTF-8 would have sent two, so a server sees a different
// text if this conversion changes.
TEST(HTTP2Request, BasicCredentialsAreTakenInThe8BitCodePage) {
  TqorHTTP2Request r;
  r.SetAccept("");
  r.SetUserAgent("");
  r.SetBasicAuthentication(true);
  r.SetUsername("J\xC3\xBCrgen");  // "Jürgen" in UTF-8
  r.SetPassword("p\xE2\x82\xAC");  // "p€": no 8-bit form, becomes "?"
  // base64("J\xFCrgen:p?")
  EXPECT_EQ(r.HeaderLines(), std::vector<std::string>{"authorization: Basic SvxyZ2VuOnA/"});
}

// Bytes that are no UTF-8 character become "?" one by one: a cut-off or
// overlong sequence must not turn into another character (a control, or an
// ASCII letter the user never typed).
TEST(HTTP2Request, MalformedUTF8InBasicCredentialsBecomesQuestionMarks) {
  const struct {
    const char* Name;
    std::string User, Sent;
  } cases[] = {
      {"cut off at the end", "ab\xC3", "ab?"},   {"overlong A", "\xC1\x81", "??"},
      {"overlong slash", "\xE0\x80\xAF", "???"}, {"lone continuation", "a\x80z", "a?z"},
      {"surrogate", "\xED\xA0\x80", "???"},      {"lead without continuation", "\xC3z", "?z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TqorHTTP2Request r;
    r.SetAccept("");
    r.SetUserAgent("");
    r.SetBasicAuthentication(true);
    r.SetUsername(c.User);
    r.SetPassword("");
    // The colon between user name and password is sent even when the password is empty, so the
    // encoded text is never just the user name.
    EXPECT_EQ(r.HeaderLines(), std::vector<std::string>{"authorization: Basic " + qorBase64Encode(c.Sent + ":")});
  }
}

TEST(HTTP2Request, DatesAreHTTPDatesInGMTAndLastModifiedGoesUnderIfModifiedSince) {
  TqorHTTP2Request r;
  r.SetAccept("");
  r.SetUserAgent("");
  // One clock reading feeds both headers, so the two lines must carry the same date text even if a
  // second passes during the test.
  const TDateTime local = qorNow();
  r.SetDate(local);
  r.SetLastModified(local);
  const auto lines = r.HeaderLines();
  ASSERT_EQ(lines.size(), 2u);
  const int offset = qorUTCOffsetMinutes(qorClockNow());
  // A TDateTime counts days, so minutes are divided by 1440. With an offset of +120 minutes the
  // local time moves back by 120 / 1440 of a day, and 14:00 becomes 12:00 GMT.
  const std::string expected = qorHTTPDate(local - offset / 1440.0);
  EXPECT_EQ(lines[0], "date: " + expected);
  EXPECT_EQ(lines[1], "If-Modified-Since: " + expected);
}

TEST(HTTP2Request, AssignCopiesEveryFieldAndRefusesOtherClasses) {
  TqorHTTP2Request a, b;
  a.SetAccept("x");
  a.SetCharSet("c");
  a.SetBasicAuthentication(true);
  a.SetUsername("u");
  a.SetPassword("p");
  a.SetDate(1000.5);
  a.AddCookie("k", "v");
  a.CustomHeaders().Add("H: v");
  a.SetID("ID1");
  a.SetMethod(h2mePatch);
  a.SetURL("/p");
  a.SetRedirect(true);
  a.SetHost("h");
  b.Assign(a);
  // Comparing the header lines covers the values that end up as headers. ID, method, URL, redirect
  // flag and host follow one by one, so that a field forgotten in Assign shows up there.
  EXPECT_EQ(b.HeaderLines(), a.HeaderLines());
  EXPECT_EQ(b.ID(), "ID1");
  EXPECT_EQ(b.Method(), h2mePatch);
  EXPECT_EQ(b.URL(), "/p");
  EXPECT_TRUE(b.Redirect());
  EXPECT_EQ(b.Host(), "h");
  TqorHTTP2Settings s;
  try {
    b.Assign(s);
    // Reached only if Assign accepts the settings object; FAIL then ends the test. The expected
    // message names the source class first and the target second.
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TqorHTTP2Settings to a TqorHTTP2Request");
  }
}

// The fields built directly are those of the text lines, field by field.
TEST(HTTP2Request, HeaderFieldsAreTheFieldsOfTheHeaderLines) {
  // Set fills a fresh record in one way, and the loop below compares two routes to the same
  // fields. The expected list is not written out, so a case needs only its setters.
  struct Case {
    const char* Name;
    std::function<void(TqorHTTP2Request&)> Set;
  };
  const Case cases[] = {
      {"defaults", [](TqorHTTP2Request&) {}},
      {"nothing",
       [](TqorHTTP2Request& r) {
         r.SetAccept("");
         r.SetUserAgent("");
       }},
      {"padded values",
       [](TqorHTTP2Request& r) {
         r.SetAccept("  a/b\t");
         r.SetAcceptLanguage(" ");
         r.SetReferer("\thttps://example.org/ ");
       }},
      {"content type and charset",
       [](TqorHTTP2Request& r) {
         r.SetContentType("application/json");
         r.SetCharSet("utf-8");
       }},
      {"charset alone", [](TqorHTTP2Request& r) { r.SetCharSet("utf-8"); }},
      {"every text",
       [](TqorHTTP2Request& r) {
         r.SetAcceptCharSet("utf-8");
         r.SetAcceptEncoding("gzip");
         r.SetCacheControl("no-cache");
         r.SetConnection("keep-alive");
         r.SetContentDisposition("inline");
         r.SetContentVersion("1");
         r.SetETag("\"e\"");
         r.SetFrom("me@example.org");
         r.SetTransferEncoding("chunked");
       }},
      {"dates",
       [](TqorHTTP2Request& r) {
         r.SetDate(45000.25);
         r.SetExpires(45001);
         r.SetLastModified(44000.5);
       }},
      {"basic and bearer",
       [](TqorHTTP2Request& r) {
         r.SetBasicAuthentication(true);
         r.SetUsername("J\xc3\xbcrgen");
         r.SetPassword("p");
         r.SetBearerAuthentication(true);
         r.SetBearerToken(" tok ");
       }},
      {"cookies and custom lines",
       [](TqorHTTP2Request& r) {
         r.AddCookie("a", "1");
         r.AddCookie("b", " 2 ");
         // The custom lines try the splitting of a line into name and value: extra blanks, no
         // colon, several colons, a leading colon, and a name without a value. HeaderFields must
         // treat each of them as qorHTTP2AddFieldLine does.
         r.CustomHeaders().Add("X-Last:   trimmed  ");
         r.CustomHeaders().Add("a line without a colon");
         r.CustomHeaders().Add("X-Colons: a:b:c");
         r.CustomHeaders().Add(":pseudo: value");
         r.CustomHeaders().Add("Authorization: Bearer t");
         r.CustomHeaders().Add("Empty:");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TqorHTTP2Request r;
    c.Set(r);
    TqorHTTP2HeaderList fromLines;
    // The reference result is built from the text lines, one call per line and in their order,
    // since the lists are compared with their order included.
    for (const auto& l : r.HeaderLines()) qorHTTP2AddFieldLine(fromLines, l);
    EXPECT_EQ(r.HeaderFields(), fromLines);
    // Asked again (the kept fields), and from a copy.
    EXPECT_EQ(r.HeaderFields(), fromLines);
    // The copy is taken after the source has already been asked for its fields, so this also
    // covers what Assign does with fields that are kept.
    TqorHTTP2Request copy;
    copy.Assign(r);
    EXPECT_EQ(copy.HeaderFields(), fromLines);
  }
}

TEST(HTTP2Request, CopiesShareValuesButAChangeReachesOnlyTheRecordChanged) {
  TqorHTTP2Request a;
  a.SetUserAgent("one");
  a.CustomHeaders().Add("X-A: 1");
  // Asking for the fields here matters: it makes the record keep them, and the changes below must
  // then replace the kept fields in a while b still answers with the old ones.
  const auto before = a.HeaderFields();  // keeps the fields of "one"
  TqorHTTP2Request b;
  b.Assign(a);
  a.SetUserAgent("two");
  a.CustomHeaders().Add("X-A: 2");
  EXPECT_EQ(b.UserAgent(), "one");
  EXPECT_EQ(b.HeaderFields(), before);
  EXPECT_EQ(b.CustomHeaders().Lines(), std::vector<std::string>{"X-A: 1"});
  TqorHTTP2HeaderList two;
  for (const auto& l : a.HeaderLines()) qorHTTP2AddFieldLine(two, l);
  EXPECT_EQ(a.HeaderFields(), two);
  // Guards the comparison above: had neither the lines nor the fields followed the change, they
  // could still agree with each other.
  EXPECT_NE(a.HeaderFields(), before);
  // And the other way round: the copy's change leaves the source alone.
  b.SetAccept("x/y");
  // Accept was never set on a, so its value must still equal that of a new record, although b
  // shared it until the line before.
  EXPECT_EQ(a.Accept(), TqorHTTP2Request().Accept());
  // Back to the first value: the fields follow again.
  a.SetUserAgent("one");
  // The list holds "X-A: 1" and "X-A: 2" by now, so it is emptied first; adding alone would leave
  // three lines and the fields could not equal the first ones.
  a.CustomHeaders().Clear();
  a.CustomHeaders().Add("X-A: 1");
  EXPECT_EQ(a.HeaderFields(), before);
  // A new record starts from the defaults whatever others changed.
  EXPECT_EQ(TqorHTTP2Request().UserAgent(), "Mozilla/5.0 (Qorvane 2024.9.0)");
}

// A setter given another value of the same record (a reference into the
// values the change replaces) still takes that value.
TEST(HTTP2Request, ASetterTakesAValueOfTheSameRecord) {
  // A short string may sit inside the string object, where reading a replaced value could go
  // unnoticed. A long one has its own heap block, which makes a use after release easier to
  // detect.
  const std::string text = "a value long enough to live outside the string itself";
  struct Case {
    const char* Name;
    std::function<void(TqorHTTP2Request&)> Set;
    std::function<std::string(const TqorHTTP2Request&)> Get;
  };
  const Case cases[] = {
      {"referer from accept", [](TqorHTTP2Request& r) { r.SetReferer(r.Accept()); },
       [](const TqorHTTP2Request& r) { return r.Referer(); }},
      {"password from user name", [](TqorHTTP2Request& r) { r.SetPassword(r.Username()); },
       [](const TqorHTTP2Request& r) { return r.Password(); }},
      {"bearer token from user agent", [](TqorHTTP2Request& r) { r.SetBearerToken(r.UserAgent()); },
       [](const TqorHTTP2Request& r) { return r.BearerToken(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TqorHTTP2Request r;
    // The record's own values, shared with no other record.
    r.SetAccept(text);
    r.SetUsername(text);
    r.SetUserAgent(text);
    c.Set(r);
    EXPECT_EQ(c.Get(r), text);
  }
}

// One list entry can hold a line break, and a copy does not keep it as one entry: a CRLF and a
// bare LF both split it, so b ends up with two entries where a was given one.
TEST(HTTP2Request, AssignSplitsListLinesThatHoldLineBreaks) {
  TqorHTTP2Request a, b;
  a.CustomHeaders().Add("X-A: 1\r\nX-B: 2");
  a.Cookies().Add("k=v\nl=w");
  b.Assign(a);
  EXPECT_EQ(b.CustomHeaders().Lines(), (std::vector<std::string>{"X-A: 1", "X-B: 2"}));
  EXPECT_EQ(b.Cookies().Lines(), (std::vector<std::string>{"k=v", "l=w"}));
}

TEST(HTTP2Response, StatusAndCharsetComeFromTheHeaderLines) {
  struct Case {
    std::vector<std::string> Lines;
    int Status;
    std::string Charset;
  };
  // Lines have the form name=value here. A status that is no number reads as 0, the same as a
  // missing one; the charset is found whatever the case of its name, and loses its quotes and
  // surrounding blanks.
  const std::vector<Case> cases = {
      {{":status=200", "content-type=text/plain; charset=utf-8"}, 200, "utf-8"},
      {{":status=abc", "content-type=text/plain;charset=\"ISO-8859-1\""}, 0, "ISO-8859-1"},
      {{"content-type=text/plain"}, 0, ""},
      {{":status=404", "content-type=a/b; q=1; Charset=utf-16le ; x=y"}, 404, "utf-16le"},
  };
  for (const auto& c : cases) {
    TqorHTTP2Response r;
    r.Headers().Assign(TqorStringList(c.Lines));
    EXPECT_EQ(r.Status(), c.Status);
    EXPECT_EQ(r.CharSet(), c.Charset);
  }
  TqorHTTP2Response r;
  r.Content().WriteString("x");
  r.Headers().Add(":status=1");
  // Clear must empty the body and the header list together, otherwise a reused response would mix
  // an old status with new content.
  r.Clear();
  EXPECT_EQ(r.Content().Size(), 0);
  EXPECT_TRUE(r.Headers().Empty());
}

TEST(HTTP2StreamResponse, FieldsAreKeptAsLinesAndReadByName) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> Fields;
    int Status;
    std::string Charset;
    std::optional<std::string> Location;  // FindHeader("location")
  };
  using F = std::vector<std::pair<std::string, std::string>>;
  // When a name comes twice the first value counts, so "/next" wins over "/second". Names must
  // match in full: "locations" and "x-location" do not answer for "location".
  const std::vector<Case> cases = {
      {F{{":status", "302"}, {"location", "/next"}, {"location", "/second"}}, 302, "", "/next"},
      {F{{":status", "200"}, {"content-type", "text/plain; charset=\"utf-8\""}}, 200, "utf-8", std::nullopt},
      {F{{":status", "200"}, {"content-type", "application/json"}}, 200, "", std::nullopt},
      // A 1xx reply's status comes first and stays the one read.
      {F{{":status", "103"}, {"link", "</a>"}, {":status", "200"}}, 103, "", std::nullopt},
      {F{{":status", "20x"}, {"location", ""}}, 0, "", ""},
      {F{{"locations", "/no"}, {"location-x", "/no"}, {"x-location", "/no"}}, 0, "", std::nullopt},
      {F{}, 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Fields));
    TqorHTTP2StreamResponse r;
    std::vector<std::string> lines;
    for (const auto& [n, v] : c.Fields) {
      r.AddHeader(n, v);
      lines.push_back(n + "=" + v);
    }
    EXPECT_EQ(r.HeaderLines, lines);
    EXPECT_EQ(r.Status(), c.Status);
    EXPECT_EQ(r.Charset(), c.Charset);
    const auto location = r.FindHeader("location");
    // An empty location and a missing one differ only in FindHeader, which gives an empty string
    // or no value; Header returns "" for both. This has to be an ASSERT, since the value is read
    // below.
    ASSERT_EQ(location.has_value(), c.Location.has_value());
    if (location) {
      EXPECT_EQ(*location, *c.Location);
    }
    EXPECT_EQ(r.Header("location"), c.Location.value_or(""));
  }
}

TEST(HTTP2StreamResponse, CharsetReadsTheContentTypeAsTheCharsetHelperDoes) {
  // The list holds no expected values: the test demands only that the two readers agree, including
  // on odd input such as a semicolon inside quotes, a lone quote or an empty value. A change to
  // one reader therefore has to be made in the other.
  const std::vector<std::string> types = {
      "application/json; charset=UTF-8",
      "text/plain;charset=\"ISO-8859-1\"",
      "a/b; q=1; Charset=utf-16le ; x=y",
      "a/b; foo; charset=x",
      "a/b; charset = \"q\" ",
      "a/b; charset=",
      "a/b; charset=  ;x=1",
      "a/b; CHARSET\t=\t\"\"",
      "a/b; charsetx=1; charset=2",
      "a/b; x=\"a;charset=b\"",
      "a/b;",
      "a/b; ;",
      "a/b; charset=\"",
      "text/html",
      "",
  };
  for (const auto& t : types) {
    SCOPED_TRACE(t);
    TqorHTTP2StreamResponse r;
    r.AddHeader("content-type", t);
    EXPECT_EQ(r.Charset(), qorContentTypeCharset(t));
  }
}

// The sign and size of windowBits choose the wrapper in zlib: 16 + MAX_WBITS writes gzip,
// MAX_WBITS the zlib format, and -MAX_WBITS raw deflate data without header or checksum.
std::string Compress(const std::string& in, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // compressBound allows for the short zlib wrapper, and the 32 extra bytes leave room for the
  // longer gzip header and trailer. The output then fits in one deflate call with Z_FINISH, and
  // total_out gives the final length.
  std::string out(compressBound(in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = in.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ContentEncoding, OnlyExactGzipAndDeflateAreInflated) {
  const std::string text = "hello hello hello";
  EXPECT_EQ(qorDecodeContentEncoding(Compress(text, 16 + MAX_WBITS), "gzip"), text);
  EXPECT_EQ(qorDecodeContentEncoding(Compress(text, MAX_WBITS), "deflate"), text);
  // Both the zlib format and raw deflate data are accepted under the name "deflate", since servers
  // send either.
  EXPECT_EQ(qorDecodeContentEncoding(Compress(text, -MAX_WBITS), "deflate"), text);
  const std::string gz = Compress(text, 16 + MAX_WBITS);
  EXPECT_EQ(qorDecodeContentEncoding(gz, "GZIP"), gz);
  EXPECT_EQ(qorDecodeContentEncoding(gz, "br"), gz);
  EXPECT_EQ(qorDecodeContentEncoding("not compressed", "gzip"), "not compressed");
  // Half a gzip stream comes back unchanged: when inflating fails the caller gets the received
  // bytes, not the part that was already decoded.
  EXPECT_EQ(qorDecodeContentEncoding(gz.substr(0, gz.size() / 2), "gzip"), gz.substr(0, gz.size() / 2));
}

TEST(HTTP2Errors, EveryCodeHasItsText) {
  // The position in the list is the error code, so the order matters: index 0 is "no error" and
  // index 13 "required". Code 14, the first without a text, must give an empty string.
  const std::vector<std::string> texts = {"no error",
                                          "protocol error",
                                          "internal error",
                                          "flow control error",
                                          "settings timeout",
                                          "stream closed",
                                          "frame size error",
                                          "refused stream",
                                          "cancel",
                                          "compression error",
                                          "connect error",
                                          "enhance your calm",
                                          "inadequate security",
                                          "required"};
  for (uint32_t i = 0; i < texts.size(); ++i) EXPECT_EQ(qorHTTP2ErrorDescription(i), texts[i]) << i;
  EXPECT_EQ(qorHTTP2ErrorDescription(14), "");
  EXPECT_EQ(qorH2MethodText(h2meHead), std::string("HEAD"));
  EXPECT_EQ(qorH2MethodText(h2mePatch), std::string("PATCH"));
}

TEST(TrafficLogMasking, SecretsAreMaskedAndOtherTextKept) {
  struct Case {
    std::string In, Out;
  };
  // Only values under a secret name are hidden: in "grant_type=refresh_token" the word is a value
  // and stays. An escaped quote does not end a JSON string, so r\"x is masked as a whole. Byte 01
  // is written as the four characters \x01, while 7F passes unchanged.
  const std::vector<Case> cases = {
      {R"({"access_token":"abc","expires_in":3599})", R"({"access_token":"***","expires_in":3599})"},
      {R"({"assertion" : "a.b.c", "grant_type":"g"})", R"({"assertion" : "***", "grant_type":"g"})"},
      {R"({"refresh_token":"r\"x","id_token":"i","client_secret":"s"})",
       R"({"refresh_token":"***","id_token":"***","client_secret":"***"})"},
      {"grant_type=refresh_token&refresh_token=RT&client_secret=CS",
       "grant_type=refresh_token&refresh_token=***&client_secret=***"},
      {"header Bearer ya29.tok-en", "header Bearer ***"},
      {"bin\x01\x7f", "bin\\x01\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(qorMaskLogText(c.In), c.Out) << c.In;
  // For authorization headers the scheme stays readable and only the credentials are hidden; a
  // cookie has no scheme, so its whole value goes.
  EXPECT_EQ(qorMaskLogHeader("authorization", "Bearer abc"), "authorization: Bearer ***");
  EXPECT_EQ(qorMaskLogHeader("Proxy-Authorization", "Basic dXM6cHc="), "Proxy-Authorization: Basic ***");
  EXPECT_EQ(qorMaskLogHeader("cookie", "sid=1"), "cookie: ***");
  EXPECT_EQ(qorMaskLogHeader(":path", "/x"), ":path: /x");
}

// The request client's log and the token client's log mask the same names,
// also when a name comes percent-encoded.
TEST(TrafficLogMasking, BothLogsMaskEverySecretNameAfterDecoding) {
  const std::vector<std::string> names = {"code",          "code_verifier", "password",
                                          "client_secret", "refresh_token", "access_token",
                                          "id_token",      "assertion",     "client_assertion"};
  for (const auto& name : names) {
    const std::string form = "grant_type=x&" + name + "=S3CR3T&client_id=id";
    // The first letter is replaced by its hex code: "code" becomes "%63ode", as c is 0x63. A
    // server decodes this to the same name, so masking that compared the raw text would let the
    // value through.
    const std::string encoded = "grant_type=x&%" + qorFormat("%02X", name[0]) + name.substr(1) + "=S3CR3T";
    const std::string json = "{\"" + name + "\": \"S3CR3T\", \"n\": 1}";
    for (const auto& masked :
         {qorMaskLogText(form), qorMaskLogText(encoded), qorMaskLogText(json), TqorIdHTTP::MaskFormBody(form),
          TqorIdHTTP::MaskFormBody(encoded), TqorIdHTTP::MaskJSON(json), qorMaskLogHeader(":path", "/cb?" + form),
          TqorIdHTTP::MaskHeaders("POST /t?" + encoded + " HTTP/1.1\r\n")}) {
      EXPECT_EQ(masked.find("S3CR3T"), std::string::npos) << name << ": " << masked;
      // The plain name must appear even for the encoded form, so the log shows the decoded name
      // and a reader can tell which value was hidden.
      EXPECT_NE(masked.find(name), std::string::npos) << name << ": " << masked;
    }
  }
}

TEST(ClientDefaults, TheRequestClientChangesTheTCPDefaultsItNeeds) {
  // The plain TCP client is the baseline. Compared with it, the HTTP/2 client below turns TLS on,
  // fixes the version at TLS 1.2, offers "h2" through ALPN and reads in command mode, while the
  // port stays 80.
  TqorTCPCLient_Common tcp;
  EXPECT_EQ(tcp.Port(), 80);
  EXPECT_FALSE(tcp.TLS());
  EXPECT_EQ(tcp.TLSOptions().Version(), tlsUndefined);
  EXPECT_TRUE(tcp.TLSOptions().VerifyCertificate());
  EXPECT_EQ(tcp.TCPMode(), tcpmDefault);
  EXPECT_EQ(tcp.ReadTimeout(), -1);
  EXPECT_EQ(tcp.Proxy().Port(), 8080);
  EXPECT_EQ(tcp.TCPKeepAlive().Time(), 7200000);
  EXPECT_EQ(tcp.HeartBeat().Interval(), 60);
  EXPECT_EQ(tcp.WatchDog().Interval(), 10);
  TqorHTTP2CLient_Base h2;
  // 80 until a URL sets it (443 unless the URL names a port).
  EXPECT_EQ(h2.Port(), 80);
  EXPECT_EQ(TqorHTTPClient().Port(), 80);
  EXPECT_TRUE(h2.TLS());
  EXPECT_EQ(h2.TLSOptions().Version(), tls1_2);
  EXPECT_EQ(h2.TLSOptions().ALPNProtocols().Lines(), std::vector<std::string>{"h2"});
  EXPECT_EQ(h2.TCPMode(), tcpmCommands);
  EXPECT_EQ(h2.RequestMaxRetries(), 3);
  EXPECT_EQ(h2.HTTP2Options().FragmentedData(), h2fdOnlyBuffer);
  EXPECT_EQ(h2.Settings().InitialWindowSize(), 65535u);
  // There is no response object before a request has been made, so callers have to test for null.
  EXPECT_EQ(h2.Response(), nullptr);
  EXPECT_FALSE(h2.Active());
}

}  // namespace

namespace {

// A stream that hands out at most a few bytes per read and may report a
// size other than what it holds (one that grows, or knows no size).
class TTrickleStream : public TqorStream {
 public:
  TTrickleStream(std::string Bytes, int64_t ReportedSize) : FData(std::move(Bytes)), FReported(ReportedSize) {}
  size_t Read(void* Buffer, size_t Count) override {
    // The inner min keeps the unsigned subtraction from wrapping when the position lies past the
    // end. With no bytes and position 3 it gives 0 - 0 = 0, which reads as the end of the stream.
    const size_t n = std::min({Count, size_t{7}, FData.size() - std::min(FPos, FData.size())});
    std::memcpy(Buffer, FData.data() + FPos, n);
    FPos += n;
    return n;
  }
  size_t Write(const void*, size_t) override { return 0; }
  // Only a seek from the beginning moves the position; with another origin the call just reports
  // where the stream stands.
  int64_t Seek(int64_t Offset, TqorSeekOrigin Origin) override {
    if (Origin == TqorSeekOrigin::soBeginning) FPos = static_cast<size_t>(Offset);
    return static_cast<int64_t>(FPos);
  }
  int64_t Size() const override { return FReported; }

 private:
  std::string FData;
  int64_t FReported;
  size_t FPos = 0;
};

TEST(RequestBody, WholeStreamFromItsStartWhateverItsReadsAndSize) {
  // The text is 65539 bytes long, with different first and last letters so that a lost start or
  // end is noticed. At seven bytes a read it takes at least 9363 reads to fetch.
  std::string large(65536 + 3, 'x');
  large[0] = 'a';
  large.back() = 'z';
  struct Case {
    const char* Name;
    std::string Bytes;
    int64_t Reported;  // < 0: the true size
  } cases[] = {
      {"empty", "", -1},
      {"small, true size", "{\"a\":1}", -1},
      {"large, true size", large, -1},
      {"size unknown (0)", "hello there", 0},
      {"grew after its size was taken", large, 1000},
      {"reports more than it holds", "short", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int64_t reported = c.Reported < 0 ? static_cast<int64_t>(c.Bytes.size()) : c.Reported;
    TTrickleStream trickle(c.Bytes, reported);
    trickle.Seek(3, TqorSeekOrigin::soBeginning);  // read from the start, not from here
    const auto body = qorHTTP2BodyOf(&trickle);
    // An empty stream must still give a body, one of length zero; only a null stream gives a null
    // body, as checked at the end.
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.Bytes);

    TqorMemoryStream memory(c.Bytes);
    // The position is at the end, so a reader that did not go back to the start would return
    // nothing.
    memory.SetPosition(static_cast<int64_t>(c.Bytes.size()));
    EXPECT_EQ(*qorHTTP2BodyOf(&memory), c.Bytes);
  }
  EXPECT_EQ(qorHTTP2BodyOf(nullptr), nullptr);
}

// The table of queued requests by ID, against a plain map of the same
// operations. Half the IDs share the words the table hashes, so they all
// land in one long run: every erase in it has to move the rest up right.
TEST(RequestTable, KeepsEveryItemFindableThroughInsertsAndRemovalsInAnyOrder) {
  // A fixed seed repeats the same run each time with the same standard library, so a failure can
  // be reproduced.
  std::mt19937 random(20261220);
  const auto makeID = [&](bool Colliding) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string id(TqorHTTP2_Request::kIDSize, '0');
    for (auto& c : id) c = kDigits[random() % 16];
    if (Colliding) {
      // The fixed words fill positions 0 to 7 and 24 to 31. The sixteen digits between them stay
      // random, so colliding IDs still differ from one another.
      id.replace(0, 8, "C0111DE5");
      id.replace(24, 8, "5AME7A11");
    }
    return id;
  };
  const auto makeItem = [](const std::string& ID) {
    auto item = std::make_shared<TqorHTTP2_Request>();
    std::memcpy(item->ID, ID.data(), TqorHTTP2_Request::kIDSize);
    return item;
  };
  TqorHTTP2_RequestTable table;
  std::map<std::string, std::shared_ptr<TqorHTTP2_Request>> model;
  std::vector<std::string> known;  // every ID used so far, present or not
  // A failed ASSERT in here leaves only this lambda, and the test goes on with its next step.
  // Where names that step in the output.
  const auto check = [&](const std::string& Where) {
    SCOPED_TRACE(Where);
    ASSERT_EQ(table.Size(), model.size());
    for (const auto& id : known) {
      const auto* found = table.Find(id);
      const auto it = model.find(id);
      ASSERT_EQ(found != nullptr, it != model.end()) << id;
      if (found) {
        // Comparing the pointers, not the IDs, shows that a refused insert did not replace the
        // stored item with the new one of the same ID.
        ASSERT_EQ(found->get(), it->second.get()) << id;
      }
    }
    size_t visited = 0;
    table.ForEach([&](const auto& item) {
      ++visited;
      EXPECT_EQ(model.count(std::string(item->IDText())), 1u);
    });
    ASSERT_EQ(visited, model.size());
  };
  for (int round = 0; round < 6; ++round) {
    // Grow well past the first size, with a repeat of an ID now and then.
    for (int i = 0; i < 300; ++i) {
      std::string id = !known.empty() && random() % 10 == 0 ? known[random() % known.size()] : makeID(random() % 2);
      auto item = makeItem(id);
      const bool added = model.emplace(id, item).second;
      // An ID that was removed and is later drawn again counts as added, so it can be in the list
      // twice. The second Take of it then expects null, because the model has lost it as well.
      if (added) known.push_back(id);
      ASSERT_EQ(table.Insert(item), added) << id;
    }
    check("after inserts, round " + std::to_string(round));
    // Take about half, present and absent ones, in random order.
    std::shuffle(known.begin(), known.end(), random);
    for (size_t i = 0; i < known.size() / 2; ++i) {
      const auto it = model.find(known[i]);
      const auto taken = table.Take(known[i]);
      ASSERT_EQ(taken.get(), it == model.end() ? nullptr : it->second.get()) << known[i];
      // The entry is erased only after the comparison, which still reads the item through the
      // iterator.
      if (it != model.end()) model.erase(it);
    }
    check("after takes, round " + std::to_string(round));
    // Drop every item whose ID ends in an even digit.
    const auto even = [](const auto& item) { return (item->ID[TqorHTTP2_Request::kIDSize - 9] - '0') % 2 == 0; };
    std::vector<std::shared_ptr<TqorHTTP2_Request>> dropped;
    table.RemoveIf(even, dropped);
    size_t expected = 0;
    for (auto it = model.begin(); it != model.end();) {
      if (even(it->second)) {
        ++expected;
        EXPECT_NE(std::find(dropped.begin(), dropped.end(), it->second), dropped.end()) << it->first;
        // erase returns the next entry; stepping on from the erased one would use an invalid
        // iterator.
        it = model.erase(it);
      } else {
        ++it;
      }
    }
    // Each expected item was found in the list above, so equal counts mean that nothing else was
    // dropped.
    EXPECT_EQ(dropped.size(), expected);
    check("after RemoveIf, round " + std::to_string(round));
  }
  // IDs of another length are never found; an emptied table finds nothing.
  EXPECT_EQ(table.Find("short"), nullptr);
  EXPECT_EQ(table.Take(""), nullptr);
  table.Clear();
  // The model is emptied too, while the list of known IDs is kept, so the last check looks up
  // every ID ever used and expects none.
  model.clear();
  check("after Clear");
}

}  // namespace
