/*
 * Exercises the XML-RPC command codec in both directions. String helpers assemble methodCall
 * documents, the XML parser turns them into a tree, and xmlrpc_parse_call fills an xmlrpc_command
 * that the tests then inspect. For the building side, records are filled by hand or decoded first,
 * and the resulting text is compared with the expected XML. Trees are held by smart pointers whose
 * deleters call the library's own free functions, and so are most records; tests that reuse a
 * record or expect a failure hold it as a raw pointer and free it themselves. The last tests cover
 * the broadcast text, the command information taken from parameters, and newline escaping.
 */
#include "engine/session/codec/xmlrpc.h"

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/session/codec/xml_tree.h"

namespace {

// ---- Building methodCall documents ----

std::string member(const std::string& name, const std::string& value_inner) {
  // Both arguments go in as raw markup, so the same helper can wrap plain text, a typed element
  // such as <int>5</int>, a whole struct or an array. A caller that wants a literal < or & has to
  // escape it itself.
  return "<member><name>" + name + "</name><value>" + value_inner + "</value></member>";
}

std::string param(const std::string& struct_inner) {
  return "<param><value><struct>" + struct_inner + "</struct></value></param>";
}

// An argument replaces both default members instead of adding to them:
// header_param(member("managername", "m")) yields a header without a cmdsource. The default values
// match those make_record writes, so decoded and hand-filled records produce the same expected
// header.
std::string header_param(const std::string& members = member("managername", "mgr1") +
                                                      member("cmdsource", "GUI")) {
  return param(member("header", "<struct>" + members + "</struct>"));
}

std::string properties_param(const std::string& members = member("cmdpriority", "5") +
                                                          member("cmdtransid", "tx-9")) {
  return param(member("cmdproperties", "<struct>" + members + "</struct>"));
}

// The method name comes last because nearly every test keeps the default. An empty params string
// still writes the <params> element, which separates "params is empty" from "params is absent" in
// the refusal cases.
std::string call(const std::string& params, const std::string& method = "setbandwidth") {
  return "<methodCall><methodName>" + method + "</methodName><params>" + params +
         "</params></methodCall>";
}

// Supplies the header and property structs the parser insists on, so a test can vary the parameter
// struct alone. Without them the parser answers XMLRPC_ERR_MISSING_STRUCT.
std::string standard_call(const std::string& parameter_members) {
  return call(header_param() + properties_param() + param(parameter_members));
}

// unique_ptr skips its deleter for a null pointer, so a failed parse needs no special handling.
struct TreeFree {
  void operator()(xml_node* node) const { xml_free(node, 1); }
};
struct CommandFree {
  void operator()(xmlrpc_command* record) const { xmlrpc_command_free(record); }
};
using Command = std::unique_ptr<xmlrpc_command, CommandFree>;

// Parses text and decodes its methodCall element (or document element).
int decode(const std::string& text, xmlrpc_command** record) {
  // Read only when the parse fails, so it needs no initial value.
  char error[512];
  std::unique_ptr<xml_node, TreeFree> root(xml_parse(text.c_str(), error, sizeof error, 1));
  if (!root) {
    ADD_FAILURE() << "not XML: " << error << "\n" << text;
    return -1;
  }
  // The fallback lets a document such as <methodResponse/> reach the codec, so that its own check
  // for a wrong element is what gets tested. The tree is freed as soon as this function returns,
  // while callers read the record afterwards; the record must therefore hold its own copies of the
  // text.
  xml_node* element = xml_find(root.get(), "methodCall", 1, 1);
  if (element == nullptr) element = root->first_child;
  return xmlrpc_parse_call(element, record, nullptr);
}

// Uses EXPECT because ASSERT macros need a function returning void. After a failure the test goes
// on and receives whatever the parser left, possibly a null pointer, which is why callers follow
// up with ASSERT_TRUE before touching the record.
Command decode_ok(const std::string& text) {
  xmlrpc_command* record = nullptr;
  int rc = decode(text, &record);
  EXPECT_EQ(rc, 0) << text;
  return Command(record);
}

// A non-null heap_value takes precedence over the inline buffer. For an array the result is the
// first element alone, since the conversion to std::string stops at the first NUL; array_values
// reads the rest.
std::string value_of(const xmlrpc_param& p) {
  const char* v = p.heap_value != nullptr ? p.heap_value : p.value;
  return v;
}

// Array elements lie back to back, each with its own NUL, and value_count is the sole end mark.
// For "a" and "bb" the bytes are a, NUL, b, b, NUL: the pointer moves 2 bytes after the first
// element and 3 after the second. An empty element still takes one byte and one count.
std::vector<std::string> array_values(const xmlrpc_param& p) {
  std::vector<std::string> values;
  const char* v = p.heap_value != nullptr ? p.heap_value : p.value;
  for (int i = 0; i < p.value_count; ++i) {
    values.push_back(v);
    v += strlen(v) + 1;
  }
  return values;
}

// A record filled by hand.
Command make_record(int params) {
  // The number of parameters is settled here. set_param and set_array fill slots 0 to params - 1
  // and do not touch param_count, so a test must fill as many slots as it asks for if it wants
  // named parameters in the output. The result code is left as created, and the normal response
  // test relies on it being 0.
  Command r(xmlrpc_command_new(params));
  EXPECT_TRUE(r);
  strcpy(r->method_name, "setbandwidth");
  strcpy(r->manager_name, "mgr1");
  strcpy(r->command_source, "GUI");
  strcpy(r->priority, "5");
  strcpy(r->transaction_id, "tx-9");
  return r;
}

// The index must be below the count given to make_record.
void set_param(xmlrpc_command* r, int i, const char* name, int type, const std::string& value) {
  xmlrpc_param* p = &r->params[i];
  strcpy(p->name, name);
  p->type = type;
  p->value_count = 1;
  // The strict comparison leaves room for the NUL that the next line copies along. A failed ASSERT
  // leaves this helper but not the calling test, and by then the name and type are already set.
  ASSERT_LT(value.size(), sizeof p->value);
  memcpy(p->value, value.c_str(), value.size() + 1);
}

// Writes the packed layout that array_values reads: each copy includes the NUL, and the next
// element starts right behind it. The elements with their NULs must fit the inline buffer
// together, so {"a", "bb"} needs 5 bytes.
void set_array(xmlrpc_command* r, int i, const char* name, const std::vector<std::string>& values) {
  xmlrpc_param* p = &r->params[i];
  strcpy(p->name, name);
  p->type = XMLRPC_TYPE_ARRAY;
  p->value_count = (int)values.size();
  char* at = p->value;
  for (const std::string& v : values) {
    memcpy(at, v.c_str(), v.size() + 1);
    at += v.size() + 1;
  }
}

// A std::string cannot be made from a null pointer, so a failed build is turned into a marker that
// can be compared like any other text. The text is copied out before the stack buffer goes away.
std::string build_call(const xmlrpc_command* r) {
  char buffer[XMLRPC_BUFFER_SIZE];
  const char* out = xmlrpc_build_call(r, buffer, sizeof buffer);
  return out != nullptr ? out : "<NULL>";
}

// Unlike the call builder, this one reports success through its return value and not through a
// pointer, so the buffer is read only after a nonzero result.
std::string build_response(const xmlrpc_command* r) {
  char buffer[XMLRPC_BUFFER_SIZE];
  if (!xmlrpc_build_response(r, buffer, sizeof buffer)) return "<NULL>";
  return buffer;
}

const std::string kHeaderOut =
    "<member><name>header</name><value><struct>"
    "<member><name>managername</name><value>mgr1</value></member>"
    "<member><name>cmdsource</name><value>GUI</value></member>"
    "</struct></value></member>";
// Differs from the header of a call in one letter: the response writes cmdSource with a capital S.
// The comparisons are exact, so the two constants cannot be merged. The parser accepts either
// spelling because it matches member names without regard to case.
const std::string kResponseHeaderOut =
    "<member><name>header</name><value><struct>"
    "<member><name>managername</name><value>mgr1</value></member>"
    "<member><name>cmdSource</name><value>GUI</value></member>"
    "</struct></value></member>";
// Shared by calls and responses, including fault responses, which write this block identically.
const std::string kPropertiesOut =
    "<member><name>cmdproperties</name><value><struct>"
    "<member><name>cmdpriority</name><value>5</value></member>"
    "<member><name>cmdtransid</name><value>tx-9</value></member>"
    "</struct></value></member>";

// ---- Parsing ----

TEST(XmlRpcParse, DecodesACompleteCommand) {
  // The members cover the ways a value gets its type: <long> becomes the same type as <int>, and
  // both an untyped value and an unknown element such as <custom> become strings. Values are kept
  // as text, so 9000000000 survives although it exceeds 32 bits, and the blanks around " spaced "
  // are kept.
  Command r = decode_ok(standard_call(member("throttle", "<int>2000</int>") +
                                      member("issuername", "<string>bob</string>") +
                                      member("note", " spaced ") + member("flag", "<boolean>1</boolean>") +
                                      member("when", "<dateTime.iso8601>20240101T00:00:00</dateTime.iso8601>") +
                                      member("big", "<long>9000000000</long>") +
                                      member("odd", "<custom>c</custom>")));
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->method_name, "setbandwidth");
  EXPECT_STREQ(r->manager_name, "mgr1");
  EXPECT_STREQ(r->command_source, "GUI");
  EXPECT_STREQ(r->priority, "5");
  EXPECT_STREQ(r->transaction_id, "tx-9");
  // The document supplies neither an originator nor a result code, so both must show their
  // starting values.
  EXPECT_STREQ(r->originator, "");
  EXPECT_EQ(r->result_code, 0);
  struct Expect {
    const char* name;
    int type;
    const char* value;
  } expected[] = {
      {"throttle", XMLRPC_TYPE_INT, "2000"},
      {"issuername", XMLRPC_TYPE_STRING, "bob"},
      {"note", XMLRPC_TYPE_STRING, " spaced "},
      {"flag", XMLRPC_TYPE_BOOLEAN, "1"},
      {"when", XMLRPC_TYPE_DATETIME, "20240101T00:00:00"},
      {"big", XMLRPC_TYPE_INT, "9000000000"},
      {"odd", XMLRPC_TYPE_STRING, "c"},
  };
  // Stops the test here on a wrong count, because the loop below indexes seven slots.
  ASSERT_EQ(r->param_count, 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_STREQ(r->params[i].name, expected[i].name);
    EXPECT_EQ(r->params[i].type, expected[i].type) << expected[i].name;
    EXPECT_EQ(value_of(r->params[i]), expected[i].value);
    EXPECT_EQ(r->params[i].value_count, 1);
  }
}

// A later struct of the same kind replaces the earlier one and is not merged with it. Here the
// parameter struct with "a" gives way to the one with "b", leaving one parameter, and the manager
// name goes from "first" to "second". The mixed-case names in the last header show that matching
// ignores case.
TEST(XmlRpcParse, FindsTheThreeParamsInAnyOrderAndTheLastOfAKindWins) {
  Command r = decode_ok(call(param(member("a", "1")) + properties_param() +
                             header_param(member("managername", "first")) + param(member("b", "2")) +
                             header_param(member("ManagerName", "second") + member("CMDSOURCE", "src"))));
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->manager_name, "second");
  EXPECT_STREQ(r->command_source, "src");
  ASSERT_EQ(r->param_count, 1);
  EXPECT_STREQ(r->params[0].name, "b");
}

TEST(XmlRpcParse, RefusesMalformedCommandsWithTheirCodes) {
  const std::string good_params = param(member("a", "1"));
  // The same defect gets a different code depending on where it sits: a bad first member is
  // reported differently from a bad later one, in the header, the properties and the parameters
  // alike. Defects in a param's opening also win over missing structs: a lone <param/> gives
  // XMLRPC_ERR_PARAM_NO_MEMBER although header and properties are absent too.
  struct Case {
    std::string text;
    int code;
    const char* shows;
  } cases[] = {
      {"<methodResponse/>", XMLRPC_ERR_NOT_METHODCALL, "element is not a methodCall"},
      {"<methodCall><params/></methodCall>", XMLRPC_ERR_NO_METHODNAME, "no methodName"},
      {"<methodCall><x><methodName>m</methodName></x><params/></methodCall>", XMLRPC_ERR_NO_METHODNAME,
       "methodName must be a direct child"},
      {"<methodCall><methodName>m</methodName></methodCall>", XMLRPC_ERR_NO_PARAMS, "no params"},
      {call(header_param() + properties_param() + param("")), XMLRPC_ERR_PARAM_NO_MEMBER,
       "third param struct without a member"},
      {call(header_param() + "<param><value/></param>"), XMLRPC_ERR_PARAM_NO_MEMBER, "param value without struct"},
      {call("<param/>"), XMLRPC_ERR_PARAM_NO_MEMBER, "param without value"},
      {call(param("<member><value>1</value></member>")), XMLRPC_ERR_PARAM_MEMBER, "first member without name"},
      {call(param("<member><name>a</name></member>")), XMLRPC_ERR_PARAM_MEMBER, "first member without value"},
      {call(param(member("header", "plain"))), XMLRPC_ERR_HEADER_NO_MEMBER, "header without struct"},
      {call(param(member("header", "<struct></struct>"))), XMLRPC_ERR_HEADER_NO_MEMBER, "empty header"},
      {call(header_param("<member><name>managername</name></member>")), XMLRPC_ERR_HEADER_MEMBER,
       "header's first member without value"},
      {call(header_param() + param(member("cmdproperties", "x"))), XMLRPC_ERR_PROPERTIES_NO_MEMBER,
       "cmdproperties without struct"},
      {call(header_param() + properties_param("<member/>")), XMLRPC_ERR_PROPERTIES_MEMBER,
       "cmdproperties' first member is empty"},
      {call(header_param() + good_params), XMLRPC_ERR_MISSING_STRUCT, "no cmdproperties"},
      {call(properties_param() + good_params), XMLRPC_ERR_MISSING_STRUCT, "no header"},
      {call(header_param() + properties_param()), XMLRPC_ERR_MISSING_STRUCT, "no parameter struct"},
      {call(""), XMLRPC_ERR_MISSING_STRUCT, "params empty"},
      {call(header_param(member("managername", "m") + "<member><name>x</name></member>") +
            properties_param() + good_params),
       XMLRPC_ERR_HEADER_LATER_MEMBER, "a later header member without value"},
      {call(header_param() + properties_param(member("cmdpriority", "1") + "<other/>") + good_params),
       XMLRPC_ERR_PROPERTIES_LATER_MEMBER, "a later property member is not a member"},
      {standard_call(member("a", "1") + "<member><name>b</name></member>"), XMLRPC_ERR_PARAM_EXTRACT,
       "a later parameter member without value"},
      {standard_call(member("nested", "<struct>" + member("x", "1") + "</struct>")),
       XMLRPC_ERR_STRUCT_PARAM, "struct parameter"},
      {standard_call(member("list", "<array></array>")), XMLRPC_ERR_ARRAY_EMPTY, "array without data"},
      {standard_call(member("list", "<array><data></data></array>")), XMLRPC_ERR_ARRAY_EMPTY,
       "array without values"},
  };
  for (const Case& c : cases) {
    // Starts from null for each case, since a record passed in could otherwise carry over from the
    // previous one. Cases refused before a record exists leave it null, which xmlrpc_command_free
    // accepts.
    xmlrpc_command* record = nullptr;
    EXPECT_EQ(decode(c.text, &record), c.code) << c.shows;
    xmlrpc_command_free(record);  // a half-filled record stays with the caller
  }
}

TEST(XmlRpcParse, WithoutAPlaceForTheRecordFailsWith51) {
  // Goes around decode, which hands on a place for the record. The document itself is valid, so
  // the missing output pointer is the one thing that can be refused. With no declaration in front,
  // the first child is the methodCall element.
  std::unique_ptr<xml_node, TreeFree> root(xml_parse(standard_call(member("a", "1")).c_str(), nullptr, 0, 1));
  ASSERT_TRUE(root);
  EXPECT_EQ(xmlrpc_parse_call(root->first_child, nullptr, nullptr), XMLRPC_ERR_NO_RESULT);
}

TEST(XmlRpcParse, FailureTextsReachTheTrace) {
  // The trace calls back through a plain function pointer, so take is static and finds its object
  // through the sink's context. That context is the recorder's own address, so the recorder must
  // not be copied or moved, and it has to outlive the trace that points to its sink.
  struct Recorder {
    trace_sink sink{&Recorder::take, this};
    std::vector<std::string> lines;
    static void take(const trace_sink* sink, int, const char* line) {
      static_cast<Recorder*>(sink->context)->lines.push_back(line);
    }
  } recorder;
  trace_object* trace = trace_create();
  ASSERT_NE(trace, nullptr);
  trace->sink = &recorder.sink;
  trace_set_output(trace, -1, 1, 0);
  // The first parameter is good and the second is an empty member, so the failure arises while
  // parameters are being extracted and not while the structs are being recognised.
  std::unique_ptr<xml_node, TreeFree> root(
      xml_parse(standard_call(member("a", "1") + "<member/>").c_str(), nullptr, 0, 1));
  xmlrpc_command* record = nullptr;
  EXPECT_EQ(xmlrpc_parse_call(root->first_child, &record, trace), XMLRPC_ERR_PARAM_EXTRACT);
  xmlrpc_command_free(record);
  trace_free(trace, 0);
  // One failure gives two lines, the detail first and then the step that gave up because of it.
  // The lines are searched and not compared whole, so text around the message does not matter.
  // They were copied into strings, so they stay readable after the trace is freed.
  ASSERT_EQ(recorder.lines.size(), 2u);
  EXPECT_NE(recorder.lines[0].find("Failed to extract parameter from XVQ command\n"), std::string::npos);
  EXPECT_NE(recorder.lines[1].find("Failed to validate XVQ command, failed to extract command parameters in "
                                   "parameters\n"),
            std::string::npos);
}

// The inline buffer counts the NUL: 127 characters plus NUL fill 128 bytes exactly, while 128
// characters would need 129 and move to the heap. The lookup has to return the full text from
// either place, and it is asked for "P" to check that case is ignored.
TEST(XmlRpcParse, ValuesShorterThan128StayInlineLongerOnesGoToTheHeap) {
  struct Case {
    size_t length;
    bool heap;
  } cases[] = {{0, false}, {127, false}, {128, true}, {5000, true}};
  for (const Case& c : cases) {
    std::string value(c.length, 'v');
    Command r = decode_ok(standard_call(member("p", value)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->params[0].heap_value != nullptr, c.heap) << c.length;
    EXPECT_EQ(value_of(r->params[0]), value);
    EXPECT_STREQ(xmlrpc_param_lookup(r.get(), "P"), value.c_str());
  }
}

TEST(XmlRpcParse, ArraysKeepEachValueNulTerminated) {
  const std::string ab = "<array><data><value>a</value><value>bb</value></data></array>";
  Command r = decode_ok(standard_call(member("list", ab) + member("after", "x")));
  ASSERT_TRUE(r);
  const xmlrpc_param& p = r->params[0];
  EXPECT_EQ(p.type, XMLRPC_TYPE_ARRAY);
  EXPECT_EQ(p.value_count, 2);
  EXPECT_EQ(p.heap_value, nullptr);
  // Compares raw bytes because a string comparison would stop at the first NUL and miss the second
  // element. The five bytes are a, NUL, b, b, NUL.
  EXPECT_EQ(memcmp(p.value, "a\0bb\0", 5), 0);
  EXPECT_EQ(value_of(r->params[1]), "x");

  // 2 x 63 characters with NULs take 128 bytes: still inline. One more goes to the heap.
  struct Case {
    size_t each;
    bool heap;
  } cases[] = {{63, false}, {64, true}};
  for (const Case& c : cases) {
    std::string v(c.each, 'q');
    Command big = decode_ok(standard_call(
        member("list", "<array><data><value>" + v + "</value><value>" + v + "</value></data></array>")));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->params[0].heap_value != nullptr, c.heap) << c.each;
    EXPECT_EQ(array_values(big->params[0]), (std::vector<std::string>{v, v}));
  }

  // Typed values inside an array are not looked into: the value's own text counts.
  Command typed = decode_ok(standard_call(
      member("list", "<array><data><value><int>5</int></value><value>t</value></data></array>")));
  ASSERT_TRUE(typed);
  EXPECT_EQ(array_values(typed->params[0]), (std::vector<std::string>{"", "t"}));
}

// Each fixed field keeps one character less than its size, and the command is still accepted. The
// 256-character source is just one over its limit and loses a single character. Parameter values
// are treated differently: a long one moves to the heap in full, while a long parameter name is
// cut to 63 characters.
TEST(XmlRpcParse, LongTextsAreCutToTheirFields) {
  Command r = decode_ok(call(header_param(member("managername", std::string(300, 'm')) +
                                          member("cmdsource", std::string(256, 's'))) +
                                 properties_param(member("cmdpriority", std::string(20, '9')) +
                                                  member("cmdtransid", std::string(400, 't'))) +
                                 param(member(std::string(100, 'n'), "v")),
                             std::string(300, 'c')));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->method_name), std::string(255, 'c'));
  EXPECT_EQ(std::string(r->manager_name), std::string(255, 'm'));
  EXPECT_EQ(std::string(r->command_source), std::string(255, 's'));
  EXPECT_EQ(std::string(r->priority), std::string(15, '9'));
  EXPECT_EQ(std::string(r->transaction_id), std::string(255, 't'));
  EXPECT_EQ(std::string(r->params[0].name), std::string(63, 'n'));
}

TEST(XmlRpcParse, AnEarlierRecordIsReplaced) {
  // A raw pointer, because the same record has to be passed in again. The second decode must leave
  // one parameter and not three, so nothing of the first command may remain.
  xmlrpc_command* record = nullptr;
  ASSERT_EQ(decode(standard_call(member("long", std::string(500, 'x')) + member("b", "1")), &record), 0);
  ASSERT_EQ(record->param_count, 2);
  ASSERT_EQ(decode(standard_call(member("only", "1")), &record), 0);  // the first one's heap value is freed
  ASSERT_EQ(record->param_count, 1);
  EXPECT_STREQ(record->params[0].name, "only");
  // A failure before decoding starts leaves the record as it was.
  EXPECT_EQ(decode("<methodCall><params/></methodCall>", &record), XMLRPC_ERR_NO_METHODNAME);
  EXPECT_STREQ(record->params[0].name, "only");
  xmlrpc_command_free(record);
}

// ---- Building ----

TEST(XmlRpcBuild, WritesTheMethodCallByParameterType) {
  // Each type except string and struct gets its own element inside <value>; those two are written
  // as bare text. The struct entry can be made only by hand here, since the parser refuses a
  // struct parameter.
  Command r = make_record(8);
  set_param(r.get(), 0, "throttle", XMLRPC_TYPE_INT, "2000");
  set_param(r.get(), 1, "flag", XMLRPC_TYPE_BOOLEAN, "1");
  set_param(r.get(), 2, "rate", XMLRPC_TYPE_DOUBLE, "1.5");
  set_param(r.get(), 3, "when", XMLRPC_TYPE_DATETIME, "20240101T00:00:00");
  set_param(r.get(), 4, "blob", XMLRPC_TYPE_BASE64, "YQ==");
  set_param(r.get(), 5, "who", XMLRPC_TYPE_STRING, "bob");
  set_param(r.get(), 6, "s", XMLRPC_TYPE_STRUCT, "raw");
  set_array(r.get(), 7, "list", {"a", "bb"});
  EXPECT_EQ(build_call(r.get()),
            "<methodCall><methodName>setbandwidth</methodName><params>"
            "<param><value><struct>" + kHeaderOut + "</struct></value></param>"
            "<param><value><struct>" + kPropertiesOut + "</struct></value></param>"
            "<param><value><struct>"
            "<member><name>throttle</name><value><int>2000</int></value></member>"
            "<member><name>flag</name><value><boolean>1</boolean></value></member>"
            "<member><name>rate</name><value><double>1.5</double></value></member>"
            "<member><name>when</name><value><dateTime.iso8601>20240101T00:00:00</dateTime.iso8601></value></member>"
            "<member><name>blob</name><value><base64>YQ==</base64></value></member>"
            "<member><name>who</name><value>bob</value></member>"
            "<member><name>s</name><value>raw</value></member>"
            "<member><name>list</name><value><array><data><value>a</value><value>bb</value></data></array></value></member>"
            "</struct></value></param></params></methodCall>");
}

// Decoding and building again keeps the values but not the original tags: <long> was folded into
// the integer type, and an untyped value already means a string in XML-RPC.
TEST(XmlRpcBuild, LongIsWrittenBackAsIntAndStringAsUntypedValue) {
  Command r = decode_ok(standard_call(member("big", "<long>7</long>") + member("s", "<string>x</string>")));
  ASSERT_TRUE(r);
  std::string text = build_call(r.get());
  EXPECT_NE(text.find("<member><name>big</name><value><int>7</int></value></member>"), std::string::npos);
  EXPECT_NE(text.find("<member><name>s</name><value>x</value></member>"), std::string::npos);
}

TEST(XmlRpcBuild, EscapesEveryValueAndDecodesItBackUnchanged) {
  // Contains all five characters that XML escapes, and ends in a closing tag that would end the
  // methodName element early if it were copied as it stands. Decoding the built text must give
  // back exactly this string.
  const std::string nasty = "a<b>&c\"d'e</methodName>";
  Command r = make_record(2);
  strcpy(r->method_name, nasty.c_str());
  strcpy(r->manager_name, "m&m");
  strcpy(r->command_source, "<src>");
  strcpy(r->transaction_id, "'t'");
  set_param(r.get(), 0, "n<a>me", XMLRPC_TYPE_INT, "1&2");
  set_array(r.get(), 1, "arr", {"<x>", "\"y\""});
  std::string text = build_call(r.get());
  EXPECT_NE(text.find("<methodName>a&lt;b&gt;&amp;c&quot;d&apos;e&lt;/methodName&gt;</methodName>"),
            std::string::npos);
  EXPECT_EQ(text.find("<src>"), std::string::npos);

  Command back = decode_ok(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->method_name), nasty);
  EXPECT_STREQ(back->manager_name, "m&m");
  EXPECT_STREQ(back->command_source, "<src>");
  EXPECT_STREQ(back->transaction_id, "'t'");
  ASSERT_EQ(back->param_count, 2);
  EXPECT_STREQ(back->params[0].name, "n<a>me");
  EXPECT_EQ(value_of(back->params[0]), "1&2");
  EXPECT_EQ(array_values(back->params[1]), (std::vector<std::string>{"<x>", "\"y\""}));

  Command response = make_record(1);
  strcpy(response->result_text, "bad <input> & more");
  set_param(response.get(), 0, "p", XMLRPC_TYPE_STRING, "</struct>");
  std::string reply = build_response(response.get());
  EXPECT_NE(reply.find("<value>bad &lt;input&gt; &amp; more</value>"), std::string::npos);
  EXPECT_NE(reply.find("<value>&lt;/struct&gt;</value>"), std::string::npos);
  // Parsing the reply checks that it is well formed as a whole: an unescaped "</struct>" in the
  // parameter would close the enclosing struct too soon.
  std::unique_ptr<xml_node, TreeFree> tree(xml_parse(reply.c_str(), nullptr, 0, 1));
  EXPECT_TRUE(tree) << reply;
}

// A result code of 0 selects this form. Parameters lose their type here: throttle is set as an
// integer but comes out as plain <value>2000</value>, whereas a call would write <int>. The result
// code itself keeps its <int>, and arrays keep their structure.
TEST(XmlRpcBuild, WritesTheNormalResponse) {
  struct Case {
    int complete;
    const char* word;
  } cases[] = {{1, "yes"}, {0, "no"}};
  for (const Case& c : cases) {
    Command r = make_record(2);
    strcpy(r->result_text, "Success");
    r->complete = c.complete;
    set_param(r.get(), 0, "throttle", XMLRPC_TYPE_INT, "2000");
    set_array(r.get(), 1, "list", {"a", "bb"});
    EXPECT_EQ(build_response(r.get()),
              "<methodResponse><params><param><value><struct>" + kResponseHeaderOut + kPropertiesOut +
                  "<member><name>cmdresultcode</name><value><int>0</int></value></member>"
                  "<member><name>cmdresulttext</name><value>Success</value></member>"
                  "<member><name>cmdcomplete</name><value>" + c.word + "</value></member>"
                  "<member><name>throttle</name><value>2000</value></member>"
                  "<member><name>list</name><value><array><data><value>a</value><value>bb</value></data></array></value></member>"
                  "</struct></value></param></params></methodResponse>");
  }
}

TEST(XmlRpcBuild, WritesTheFaultResponseForANonZeroResultCode) {
  // Any of these nonzero codes, negative included, selects the fault form. It carries two
  // parameters, jobid and componentid, found without regard to case and written in lower case, so
  // "JobId" comes out as jobid. They appear with empty values when the record lacks them, and
  // throttle is dropped.
  struct Case {
    int code;
    bool with_ids;
    const char* job;
    const char* component;
  } cases[] = {{5, true, "j-1", "c-2"}, {1010, false, "", ""}, {-3, false, "", ""}};
  for (const Case& c : cases) {
    // Slots 1 and 2 exist only when the identifiers are to be set.
    Command r = make_record(c.with_ids ? 3 : 1);
    r->result_code = c.code;
    strcpy(r->result_text, "Invalid message broker command received");
    set_param(r.get(), 0, "throttle", XMLRPC_TYPE_INT, "1");
    if (c.with_ids) {
      set_param(r.get(), 1, "JobId", XMLRPC_TYPE_STRING, c.job);
      set_param(r.get(), 2, "componentid", XMLRPC_TYPE_STRING, c.component);
    }
    std::string text = build_response(r.get());
    EXPECT_EQ(text, "<methodResponse><fault><value><struct>"
                    "<member><name>faultCode</name><value><int>" + std::to_string(c.code) +
                        "</int></value></member>"
                        "<member><name>faultString</name><value>Invalid message broker command received</value></member>"
                        "</struct></value></fault><params><param><value><struct>" +
                        kResponseHeaderOut + kPropertiesOut + "<member><name>jobid</name><value>" + c.job +
                        "</value></member><member><name>componentid</name><value>" + c.component +
                        "</value></member></struct></value></param></params></methodResponse>");
    EXPECT_EQ(text.find("cmdresultcode"), std::string::npos);
  }
}

TEST(XmlRpcBuild, FailsWhenTheTextDoesNotFitWhole) {
  Command r = make_record(1);
  set_param(r.get(), 0, "a", XMLRPC_TYPE_STRING, "1");
  std::string full_call = build_call(r.get());
  std::string full_response = build_response(r.get());
  std::vector<char> buffer(full_call.size() + full_response.size() + 2);

  // The size must cover the text plus its NUL: length + 1 succeeds and length alone fails. The
  // builders refuse to hand back a shortened document, which the receiver could not parse. The
  // response below is checked at the same two sizes, with 1 and 0 in place of a pointer and null.
  EXPECT_NE(xmlrpc_build_call(r.get(), buffer.data(), full_call.size() + 1), nullptr);
  EXPECT_EQ(std::string(buffer.data()), full_call);
  EXPECT_EQ(xmlrpc_build_call(r.get(), buffer.data(), full_call.size()), nullptr);
  EXPECT_EQ(xmlrpc_build_call(nullptr, buffer.data(), buffer.size()), nullptr);

  EXPECT_EQ(xmlrpc_build_response(r.get(), buffer.data(), full_response.size() + 1), 1);
  EXPECT_EQ(std::string(buffer.data()), full_response);
  EXPECT_EQ(xmlrpc_build_response(r.get(), buffer.data(), full_response.size()), 0);
  EXPECT_EQ(xmlrpc_build_response(nullptr, buffer.data(), buffer.size()), 0);

  // A value that alone outgrows the callers' buffer.
  Command big(xmlrpc_command_new(1));
  // Filled directly because set_param accepts only values that fit inline. Nothing in the test
  // frees the strdup copy: ownership passes to the record. The value alone takes
  // XMLRPC_BUFFER_SIZE characters, leaving no room for the surrounding tags or the NUL.
  strcpy(big->params[0].name, "v");
  big->params[0].value_count = 1;
  big->params[0].heap_value = strdup(std::string(XMLRPC_BUFFER_SIZE, 'x').c_str());
  EXPECT_EQ(build_call(big.get()), "<NULL>");
  EXPECT_EQ(build_response(big.get()), "<NULL>");
}

// ---- Broadcast and command information ----

TEST(XmlRpcBroadcast, WithoutCommandInformationEndsAfterTheStats) {
  Command r = make_record(0);
  char buffer[1024];
  // In the stats block, cmdprocess carries the record's command source and cmdsource carries its
  // manager name. That differs from the commandinfo block, where cmdsource is the command source,
  // so the two must not be aligned.
  EXPECT_EQ(xmlrpc_build_broadcast(r.get(), buffer, sizeof buffer, nullptr), buffer);
  EXPECT_STREQ(buffer,
               "<xvqbroadcastgenerate><stats><cmdname>setbandwidth</cmdname><cmdprocess>GUI</cmdprocess>"
               "<cmdsource>mgr1</cmdsource></stats></xvqbroadcastgenerate>");
}

TEST(XmlRpcBroadcast, WithCommandInformationCarriesOnlyTheValuesPresent) {
  Command r = make_record(1);
  set_param(r.get(), 0, "throttle", XMLRPC_TYPE_INT, "1000");
  xmlrpc_command_info info;
  // Set by the caller because xmlrpc_command_info_from leaves this field alone.
  info.kind = 0;
  xmlrpc_command_info_from(r.get(), &info);
  char buffer[1024];
  // With command information given, the record may be null: the stats then come from the
  // information. Throttle is the one bandwidth value set; floor, ceiling and type are at -1 and
  // the issuer is empty, so they are left out. The queue time estimate defaults to 0, not -1, and
  // is therefore written.
  xmlrpc_build_broadcast(nullptr, buffer, sizeof buffer, &info);
  EXPECT_STREQ(buffer,
               "<xvqbroadcastgenerate><stats><cmdname>setbandwidth</cmdname><cmdprocess>GUI</cmdprocess>"
               "<cmdsource>mgr1</cmdsource></stats><commandinfo><cmdmanagername>mgr1</cmdmanagername>"
               "<cmdname>setbandwidth</cmdname><cmdsource>GUI</cmdsource><cmdparams>"
               "<queuetimeestimate>0</queuetimeestimate><throttle>1000</throttle>"
               "</cmdparams></commandinfo></xvqbroadcastgenerate>");

  // -1 marks the estimate as absent, so its element disappears while the values set below appear.
  // The record passed this time still says setbandwidth, and the expected text says reqbandwidth
  // in both places: the information takes precedence over the record.
  info.queue_time_estimate = -1;
  info.floor = 10;
  info.ceiling = 20;
  info.command_type = 2;
  strcpy(info.issuer_name, "rb&1");
  strcpy(info.command_name, "reqbandwidth");
  xmlrpc_build_broadcast(r.get(), buffer, sizeof buffer, &info);
  EXPECT_STREQ(buffer,
               "<xvqbroadcastgenerate><stats><cmdname>reqbandwidth</cmdname><cmdprocess>GUI</cmdprocess>"
               "<cmdsource>mgr1</cmdsource></stats><commandinfo><cmdmanagername>mgr1</cmdmanagername>"
               "<cmdname>reqbandwidth</cmdname><cmdsource>GUI</cmdsource><cmdparams>"
               "<throttle>1000</throttle><floor>10</floor><ceiling>20</ceiling><commandtype>2</commandtype>"
               "<issuername>rb&amp;1</issuername></cmdparams></commandinfo></xvqbroadcastgenerate>");
}

// Unlike the call and response builders, which fail when space runs out, the broadcast is
// shortened. Eleven bytes hold ten characters and the NUL. Filling the buffer with z first makes a
// missing terminator visible, and a one-byte buffer receives just the NUL.
TEST(XmlRpcBroadcast, IsCutToTheBufferAndAlwaysTerminated) {
  Command r = make_record(0);
  char buffer[11];
  memset(buffer, 'z', sizeof buffer);
  xmlrpc_build_broadcast(r.get(), buffer, sizeof buffer, nullptr);
  EXPECT_STREQ(buffer, "<xvqbroadc");
  char one[1] = {'z'};
  xmlrpc_build_broadcast(r.get(), one, sizeof one, nullptr);
  EXPECT_EQ(one[0], '\0');
}

TEST(XmlRpcInfo, TakesTheBandwidthValuesOfTheParameters) {
  struct Param {
    const char* name;
    const char* value;
  };
  // throttle and agentbandwidth feed the same field, so whichever comes later in the record
  // decides. A number must be the whole text: "12x" is ignored, and so is "+5", though "-2" is
  // taken. 2147483647 is the largest 32-bit value; one more is ignored, leaving -1 instead of
  // being clamped.
  struct Case {
    std::vector<Param> params;
    int64_t estimate;
    int32_t throttle, floor, ceiling, type;
    const char* issuer;
    const char* shows;
  } cases[] = {
      {{}, 0, -1, -1, -1, -1, "", "nothing given: the defaults"},
      {{{"throttle", "100"}, {"agentbandwidth", "200"}}, 0, 200, -1, -1, -1, "", "the later of the two wins"},
      {{{"agentbandwidth", "200"}, {"Throttle", "100"}}, 0, 100, -1, -1, -1, "", "either order, any case"},
      {{{"throttle", ""}}, 0, -1, -1, -1, -1, "", "an empty value is ignored"},
      {{{"throttle", "12x"}, {"floor", "+5"}}, 0, -1, -1, -1, -1, "", "a value that is not a number is ignored"},
      {{{"queuetimeestimate", "9000000000"}, {"floor", "-2"}, {"ceiling", "2147483647"}, {"commandtype", "3"}},
       9000000000LL, -1, -2, 2147483647, 3, "", "64-bit estimate and 32-bit values"},
      {{{"ceiling", "2147483648"}}, 0, -1, -1, -1, -1, "", "out of 32-bit range is ignored"},
      {{{"IssuerName", "rb1"}, {"other", "x"}}, 0, -1, -1, -1, -1, "rb1", "issuer name"},
  };
  for (const Case& c : cases) {
    Command r = make_record((int)c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) {
      set_param(r.get(), (int)i, c.params[i].name, XMLRPC_TYPE_STRING, c.params[i].value);
    }
    xmlrpc_command_info info;
    // Fills every field with a recognisable pattern, so one that the function forgets to set
    // cannot pass as a default. kind is then set to 4 and must come through unchanged.
    memset(&info, 0x5A, sizeof info);
    info.kind = 4;
    xmlrpc_command_info_from(r.get(), &info);
    EXPECT_EQ(info.kind, 4) << c.shows;
    EXPECT_STREQ(info.command_name, "setbandwidth") << c.shows;
    EXPECT_STREQ(info.manager_name, "mgr1") << c.shows;
    EXPECT_STREQ(info.command_source, "GUI") << c.shows;
    EXPECT_EQ(info.queue_time_estimate, c.estimate) << c.shows;
    EXPECT_EQ(info.throttle, c.throttle) << c.shows;
    EXPECT_EQ(info.floor, c.floor) << c.shows;
    EXPECT_EQ(info.ceiling, c.ceiling) << c.shows;
    EXPECT_EQ(info.command_type, c.type) << c.shows;
    EXPECT_STREQ(info.issuer_name, c.issuer) << c.shows;
    EXPECT_EQ(info.released, 0) << c.shows;
  }
}

// With names equal apart from case, the first slot wins, so "a" gives "first" and not "second". An
// array is returned as its packed bytes, which read as the first element. A missing name gives
// null, which keeps it distinct from a parameter whose value is empty.
TEST(XmlRpcInfo, LookupFindsTheFirstParameterOfAName) {
  Command r = make_record(3);
  set_param(r.get(), 0, "a", XMLRPC_TYPE_STRING, "first");
  set_param(r.get(), 1, "A", XMLRPC_TYPE_STRING, "second");
  set_array(r.get(), 2, "list", {"x", "y"});
  EXPECT_STREQ(xmlrpc_param_lookup(r.get(), "a"), "first");
  EXPECT_STREQ(xmlrpc_param_lookup(r.get(), "LIST"), "x");
  EXPECT_EQ(xmlrpc_param_lookup(r.get(), "missing"), nullptr);
  EXPECT_EQ(xmlrpc_param_lookup(nullptr, "a"), nullptr);
  xmlrpc_command_free(nullptr);
}

TEST(XmlRpcLines, NewlineEscapingRoundTrips) {
  // A writable array, since the escaping works in place. Each newline becomes a single 0xFF byte,
  // so the length stays the same and the positions hold: index 3 follows "<a>", and index 12
  // follows the eight characters of "line two". UTF-8 text does not contain 0xFF, so the way back
  // is unambiguous.
  char text[] = "<a>\nline two\n</a>";
  const std::string original = text;
  xmlrpc_escape_newlines(text);
  EXPECT_EQ(strchr(text, '\n'), nullptr);
  // The cast matters where char is signed: the stored byte then reads as -1 and would not equal
  // the integer 255.
  EXPECT_EQ(text[3], (char)0xFF);
  EXPECT_EQ(text[12], (char)0xFF);
  EXPECT_EQ(std::string(xmlrpc_unescape_newlines(text)), original);
  EXPECT_EQ(xmlrpc_escape_newlines(nullptr), nullptr);
}

}  // namespace
