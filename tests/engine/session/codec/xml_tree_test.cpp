/*
 * Parses XML into linked nodes and checks their structure, search, freeing, serialising and use
 * from several threads. parseXml returns an XmlTree that owns a pseudo-root with an empty name,
 * and the document element is that root's first_child. The helpers to_text, attr and child_names
 * turn nodes into strings that can be compared. Node pointers taken from a tree are borrowed, so
 * they end with the XmlTree or with an xml_free on the node.
 */
#include "engine/session/codec/xml_tree.h"

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The 1 asks xml_free to take following siblings along with the node. unique_ptr skips the call
// for null, so a failed parse needs no special handling.
struct XmlTreeFree {
  void operator()(xml_node* node) const { xml_free(node, 1); }
};
using XmlTree = std::unique_ptr<xml_node, XmlTreeFree>;

// The final 1 declares the text to be the complete document, so elements left open are an error.
// The text is passed as a C string and therefore ends at its first NUL.
XmlTree parseXml(const std::string& text, std::string* error = nullptr) {
  char buffer[512];
  xml_node* root = xml_parse(text.c_str(), buffer, sizeof buffer, 1);
  // The buffer is read only when the caller asks for the message.
  if (error != nullptr) *error = buffer;
  return XmlTree(root);
}

// xml_to_text hands over a block that the caller must release with free, so it is copied first.
// The "<NULL>" result makes a refusal visible in a failed comparison.
std::string to_text(const xml_node* node) {
  char* text = xml_to_text(node);
  if (text == nullptr) return "<NULL>";
  std::string out = text;
  free(text);
  return out;
}

std::string attr(const xml_node* node, const char* name) {
  for (int i = 0; i < node->attr_count; ++i) {
    if (strcmp(node->attrs[i].name, name) == 0) return node->attrs[i].value;
  }
  return "<none>";
}

std::vector<std::string> child_names(const xml_node* node) {
  std::vector<std::string> names;
  for (const xml_node* c = node->first_child; c != nullptr; c = c->next) names.push_back(c->name);
  return names;
}

// A node has a single text field, so the position of text among children is lost: "u" follows <b>
// in the input but is written before it. The pseudo-root has no name of its own and is written as
// <root>.
TEST(XmlTree, ParsesIntoPseudoRootWithTextBeforeChildrenWhenWritten) {
  XmlTree root = parseXml("<a x=\"1\"><b>t</b>u</a>");
  ASSERT_TRUE(root);
  EXPECT_STREQ(root->name, "");
  EXPECT_EQ(root->parent, nullptr);
  EXPECT_EQ(root->closed, 1);
  xml_node* a = root->first_child;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_STREQ(a->name, "a");
  EXPECT_EQ(a->parent, root.get());
  EXPECT_EQ(a->closed, 1);
  ASSERT_EQ(a->attr_count, 1);
  EXPECT_STREQ(a->attrs[0].name, "x");
  EXPECT_STREQ(a->attrs[0].value, "1");
  // The entry after the last attribute has a null name, so the list can be walked without its
  // count.
  EXPECT_EQ(a->attrs[1].name, nullptr);
  EXPECT_STREQ(a->text, "u");
  xml_node* b = a->first_child;
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->text, "t");
  EXPECT_EQ(b->first_child, nullptr);

  EXPECT_EQ(to_text(root.get()), "<root><a x=\"1\">u<b>t</b></a></root>");
  EXPECT_EQ(to_text(a), "<a x=\"1\">u<b>t</b></a>");
}

TEST(XmlTree, KeepsAttributesAndChildrenInDocumentOrder) {
  XmlTree root = parseXml("<r z=\"3\" a=\"1\" m=\"\"><c1/><c2>x<k/>y</c2><c3/></r>");
  ASSERT_TRUE(root);
  xml_node* r = root->first_child;
  ASSERT_EQ(r->attr_count, 3);
  EXPECT_STREQ(r->attrs[0].name, "z");
  EXPECT_STREQ(r->attrs[1].name, "a");
  EXPECT_STREQ(r->attrs[2].name, "m");
  EXPECT_STREQ(r->attrs[2].value, "");
  EXPECT_EQ(child_names(r), (std::vector<std::string>{"c1", "c2", "c3"}));
  xml_node* c2 = r->first_child->next;
  EXPECT_EQ(c2->prev, r->first_child);
  EXPECT_STREQ(c2->text, "xy");  // character data around a child is joined
  // An element without character data has a null text and not an empty one.
  EXPECT_EQ(r->first_child->text, nullptr);
}

// The limit is 255 bytes, not characters. In the last row the two-byte character would take bytes
// 255 and 256, so keeping 255 would split it, and the name ends at 254.
TEST(XmlTree, CutsLongElementNamesAtACharacterBoundary) {
  struct XmlCase {
    std::string name;
    std::string stored;
    const char* shows;
  } cases[] = {
      {std::string(300, 'n'), std::string(255, 'n'), "300 characters keep the first 255"},
      {std::string(255, 'n'), std::string(255, 'n'), "255 characters are kept whole"},
      {std::string(254, 'n') + "\xC3\xA9", std::string(254, 'n'),
       "a two-byte character across the cut is dropped whole"},
  };
  for (const XmlCase& c : cases) {
    XmlTree root = parseXml("<" + c.name + "/>");
    ASSERT_TRUE(root) << c.shows;
    EXPECT_EQ(std::string(root->first_child->name), c.stored) << c.shows;
  }
}

// The node itself is tried first, then its children, or its whole subtree with the deep flag, then
// its later siblings unless they are excluded. The element c appears twice with different ids to
// show which one is met first.
TEST(XmlTree, FindsByNameCaseInsensitivelyWithTheRequestedScope) {
  XmlTree root = parseXml(
      "<r><a id=\"a\"><c id=\"c1\"><d id=\"d1\"/></c></a>"
      "<b id=\"b\"><c id=\"c2\"/></b><E id=\"e\"/></r>");
  ASSERT_TRUE(root);
  xml_node* r = root->first_child;
  xml_node* a = r->first_child;
  xml_node* b = a->next;
  struct XmlCase {
    xml_node* from;
    const char* name;
    int no_siblings;
    int deep;
    const char* found;  // id attribute, or nullptr for none
    const char* shows;
  } cases[] = {
      {root.get(), "B", 1, 1, "b", "deep search from the pseudo-root finds a grandchild"},
      {root.get(), "B", 1, 0, nullptr, "a shallow search does not reach grandchildren"},
      {r, "e", 1, 0, "e", "names compare case-insensitively"},
      {a, "a", 1, 0, "a", "the node itself matches first"},
      {a, "c", 1, 1, "c1", "the first hit in document order"},
      {a, "d", 1, 0, nullptr, "a grandchild needs the deep flag"},
      {a, "d", 1, 1, "d1", "the deep flag reaches it"},
      {a, "b", 1, 1, nullptr, "no siblings: the search stays in the subtree"},
      {a, "b", 0, 0, "b", "following siblings are searched without the flag"},
      {a, "c", 0, 1, "c1", "the node's subtree comes before its siblings"},
      {b, "d", 0, 1, nullptr, "preceding siblings are never searched"},
      {a, "nothing", 0, 1, nullptr, "no match"},
      {nullptr, "a", 0, 1, nullptr, "no node"},
  };
  for (const XmlCase& c : cases) {
    xml_node* hit = xml_find(c.from, c.name, c.no_siblings, c.deep);
    // Handled apart because a std::string must not be compared with a null pointer.
    if (c.found == nullptr) {
      EXPECT_EQ(hit, nullptr) << c.shows;
    } else {
      ASSERT_NE(hit, nullptr) << c.shows;
      EXPECT_EQ(attr(hit, "id"), c.found) << c.shows;
    }
  }
}

// Entities are decoded on the way in, and five characters are escaped on the way out, so the
// written form can differ from the input: "x > y" comes back as "x &gt; y". What must stay equal
// is the stored text, which is why each result is parsed again.
TEST(XmlTree, EscapesTextAndAttributesAndReadsThemBack) {
  struct XmlCase {
    const char* input;    // element text as written in the document
    const char* stored;   // what the tree holds
    const char* written;  // what serialising writes
  } cases[] = {
      {"&lt;", "<", "&lt;"},
      {"a &amp; b", "a & b", "a &amp; b"},
      {"&quot;q&quot; &apos;s&apos;", "\"q\" 's'", "&quot;q&quot; &apos;s&apos;"},
      {"x > y", "x > y", "x &gt; y"},
      {"\"plain\" 'quotes'", "\"plain\" 'quotes'", "&quot;plain&quot; &apos;quotes&apos;"},
      {"&#60;/t&#62;", "</t>", "&lt;/t&gt;"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const XmlCase& c : cases) {
    XmlTree root = parseXml(std::string("<t>") + c.input + "</t>");
    ASSERT_TRUE(root) << c.input;
    xml_node* t = root->first_child;
    EXPECT_STREQ(t->text, c.stored) << c.input;
    std::string written = to_text(t);
    EXPECT_EQ(written, std::string("<t>") + c.written + "</t>") << c.input;
    XmlTree again = parseXml(written);
    ASSERT_TRUE(again) << written;
    EXPECT_STREQ(again->first_child->text, c.stored) << written;
  }

  XmlTree root = parseXml("<t v=\"&lt;&amp;&quot;&apos;&gt;\"/>");
  ASSERT_TRUE(root);
  EXPECT_STREQ(root->first_child->attrs[0].value, "<&\"'>");
  std::string written = to_text(root->first_child);
  // An element without content is written with a separate end tag and not in the short form.
  EXPECT_EQ(written, "<t v=\"&lt;&amp;&quot;&apos;&gt;\"></t>");
  XmlTree again = parseXml(written);
  ASSERT_TRUE(again);
  EXPECT_STREQ(again->first_child->attrs[0].value, "<&\"'>");
}

TEST(XmlTree, MalformedInputFailsWithTheParserTextAndTheNextParseWorks) {
  struct XmlCase {
    const char* text;
    const char* shows;
  } cases[] = {
      {"<a>", "unclosed element"},
      {"<a></b>", "mismatched end tag"},
      {"", "empty text"},
      {"just text", "no element"},
      {"<a x=1/>", "unquoted attribute"},
      {"<a/><b/>", "two document elements"},
      {"<a>\xFF</a>", "invalid UTF-8"},
      {"<a>&undefined;</a>", "unknown entity"},
  };
  for (const XmlCase& c : cases) {
    std::string error;
    XmlTree root = parseXml(c.text, &error);
    EXPECT_FALSE(root) << c.shows;
    EXPECT_FALSE(error.empty()) << c.shows;
    // Parsed directly after each failure, to show that a bad document leaves nothing behind that
    // blocks or spoils the next one.
    XmlTree good = parseXml("<ok/>");
    ASSERT_TRUE(good) << "after " << c.shows;
    EXPECT_STREQ(good->first_child->name, "ok");
  }
}

TEST(XmlTree, ErrorTextIsCutToTheBufferGiven) {
  char small[6];
  // Filled without a terminator, so a length of 5 shows both that the message was cut to six bytes
  // and that a NUL was written inside them.
  memset(small, 'x', sizeof small);
  EXPECT_EQ(xml_parse("<a>", small, sizeof small, 1), nullptr);
  EXPECT_EQ(strlen(small), 5u);
  EXPECT_EQ(xml_parse("<a>", nullptr, 0, 1), nullptr);  // no buffer is fine too
}

// With 0 as the last argument the text may stop anywhere, and the tree built so far is returned
// with its open elements marked as not closed.
TEST(XmlTree, UnfinishedDocumentWithoutFinalFlagLeavesTheParserFree) {
  char error[128];
  XmlTree partial(xml_parse("<a><b>text", error, sizeof error, 0));
  ASSERT_TRUE(partial);
  xml_node* a = partial->first_child;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->closed, 0);
  EXPECT_EQ(a->first_child->closed, 0);
  // The next parseXml neither blocks nor sees the earlier document.
  XmlTree next = parseXml("<c/>");
  ASSERT_TRUE(next);
  EXPECT_STREQ(next->first_child->name, "c");
}

TEST(XmlTree, LongTextIsKeptWhole) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + i % 26);
  // The entity in the middle interrupts the character data, so the text has to be joined from
  // pieces: 20000 + 1 + 20000 gives 40001 bytes.
  XmlTree root = parseXml("<t>" + text + "&amp;" + text + "</t>");
  ASSERT_TRUE(root);
  xml_node* t = root->first_child;
  EXPECT_EQ(t->text_length, 2 * text.size() + 1);
  EXPECT_EQ(std::string(t->text), text + "&" + text);
  // The capacity must exceed the length to leave room for the terminating NUL.
  EXPECT_GT(t->text_capacity, t->text_length);
}

// With 32747 characters the output is 32767 bytes and fits; one more makes 32768 and is refused
// with null instead of being cut.
TEST(XmlTree, TextBufferIsRefusedFromThe32768thByte) {
  // "<root><a>" + text + "</a></root>" is 20 bytes plus the text.
  struct XmlCase {
    size_t text;
    bool fits;
  } cases[] = {{32747, true}, {32748, false}};
  for (const XmlCase& c : cases) {
    XmlTree root = parseXml("<a>" + std::string(c.text, 'x') + "</a>");
    ASSERT_TRUE(root);
    char* out = xml_to_text(root.get());
    EXPECT_EQ(out != nullptr, c.fits) << c.text;
    if (out != nullptr) {
      EXPECT_EQ(strlen(out), c.text + 20);
    }
    free(out);
  }
  // An escaped character counts with its entity.
  XmlTree root = parseXml("<a>" + std::string(32746, 'x') + "&amp;</a>");
  ASSERT_TRUE(root);
  EXPECT_EQ(xml_to_text(root.get()), nullptr);
}

// The call appends at position and moves position and room on by the characters written, without
// the NUL: with room 5 it writes four, leaving room 1 and position 6. On refusal both stay as they
// were, so the caller's bookkeeping remains valid.
TEST(XmlTree, AppendFormatNeedsRoomForTheTerminator) {
  struct XmlCase {
    size_t room;
    int result;
  } cases[] = {{6, 1}, {5, 1}, {4, 0}, {1, 0}, {0, 0}};  // "xy-7" and its NUL need 5
  for (const XmlCase& c : cases) {
    char buffer[16] = "ab";
    size_t room = c.room;
    size_t position = 2;
    EXPECT_EQ(xml_append_format(buffer, &room, &position, "%s-%d", "xy", 7), c.result) << c.room;
    if (c.result == 1) {
      EXPECT_STREQ(buffer, "abxy-7");
      EXPECT_EQ(position, 6u);
      EXPECT_EQ(room, c.room - 4);
    } else {
      EXPECT_EQ(position, 2u);
      EXPECT_EQ(room, c.room);
    }
  }
}

TEST(XmlTree, FreeingOneNodeLeavesItsSiblingsLinked) {
  XmlTree root = parseXml("<r><a><x/></a><b><y/></b><c/></r>");
  ASSERT_TRUE(root);
  xml_node* r = root->first_child;
  xml_node* a = r->first_child;
  xml_node* b = a->next;
  xml_node* c = b->next;

  // With 0 only this node and its subtree go, and its neighbours are joined to each other. The
  // pointer to c was taken beforehand and stays usable.
  xml_free(b, 0);
  EXPECT_EQ(child_names(r), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(a->next, c);
  EXPECT_EQ(c->prev, a);

  // Freeing the first child also has to move the parent's first_child on to the next one.
  xml_free(a, 0);  // the first child
  EXPECT_EQ(r->first_child, c);
  EXPECT_EQ(c->prev, nullptr);
  EXPECT_EQ(to_text(r), "<r><c></c></r>");

  XmlTree other = parseXml("<r><a/><b/><c/></r>");
  ASSERT_TRUE(other);
  xml_node* ob = other->first_child->first_child->next;
  xml_free(ob, 1);  // b and everything after it
  EXPECT_EQ(child_names(other->first_child), (std::vector<std::string>{"a"}));
  EXPECT_EQ(other->first_child->first_child->next, nullptr);
}

// A walk that called itself per level would need 100000 nested calls in parsing, searching,
// writing and freeing.
TEST(XmlTree, DeeplyNestedDocumentsAreWalkedWithoutRecursion) {
  const int depth = 100000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<n>";
  text += "<leaf/>";
  for (int i = 0; i < depth; ++i) text += "</n>";
  XmlTree root = parseXml(text);
  ASSERT_TRUE(root);
  xml_node* leaf = xml_find(root.get(), "leaf", 1, 1);
  ASSERT_NE(leaf, nullptr);
  EXPECT_STREQ(leaf->parent->name, "n");
  EXPECT_EQ(xml_to_text(root.get()), nullptr);  // far too long for the text buffer

  // The output is six bytes longer than the input, because <leaf/> becomes <leaf></leaf>, so 64
  // extra bytes cover that and the NUL.
  size_t size = text.size() + 64;
  std::unique_ptr<char[]> buffer(new char[size]);
  buffer[0] = '\0';
  size_t room = size;
  size_t position = 0;
  // Writes into the caller's buffer, so the size limit of xml_to_text does not apply. Starting at
  // the first child leaves out the <root> wrapper.
  ASSERT_NE(xml_serialise(root->first_child, buffer.get(), &room, &position), nullptr);
  std::string expected;
  for (int i = 0; i < depth; ++i) expected += "<n>";
  expected += "<leaf></leaf>";
  for (int i = 0; i < depth; ++i) expected += "</n>";
  EXPECT_EQ(std::string(buffer.get()), expected);
}

TEST(XmlTree, ParsesFromManyThreadsOneAtATime) {
  const int threads = 6;
  const int rounds = 50;
  // One slot per thread, sized before the threads start, so each thread writes its own element and
  // no lock is needed.
  std::vector<int> good(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &good] {
      for (int i = 0; i < rounds; ++i) {
        // The id, such as "2-17", is unique to a thread and round and is stored both as attribute
        // and as text, so documents mixed up between threads would be noticed.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        XmlTree root = parseXml("<m id=\"" + id + "\"><v>" + id + "</v></m>");
        if (root && attr(root->first_child, "id") == id &&
            std::string(root->first_child->first_child->text) == id) {
          ++good[t];
        }
      }
    });
  }
  // Joining comes first, because the threads hold a reference to good and their counts are
  // complete only once they have ended.
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(good[t], rounds) << t;
}

}  // namespace
