#pragma once
// Who may set each member of a request's "transferConfig": one rule per
// name, read by the browser API's page check (what a page may ask for) and
// by BrevantoClient (what any request may carry, and what of it reaches the
// transfer engine). A name the table does not hold may not be set at all.
// The reasons, and how the direction of a transfer is decided:
// property_policy.md.

#include <string>
#include <vector>

namespace property_policy {

// Who may set a property in a request.
enum class Setter {
  page,     // a page's request, and the user program's own
  program,  // only the user program (its own settings, auto-delivery)
  never,    // no request: the client's own configuration or the library
};

// What a property decides besides how a transfer runs.
enum class Decides {
  nothing,
  direction,    // which way the transfer goes
  sources,      // which local files an upload reads
  destination,  // where a download writes
};

struct Rule {
  std::string name;  // as it stands in "transferConfig", engine prefix included
  Setter setter;
  Decides decides;
  bool engine;  // BrevantoClient hands it to the transfer engine
  bool secret;  // its value is logged as "******"
};

// Every rule, in the order of the table.
const std::vector<Rule>& rules();
// The rule of a name; for a name the table does not hold, a rule of its
// own with the setter `never`.
Rule ruleOf(const std::string& name);

// A page's request may carry the name.
bool pageMaySet(const std::string& name);
// Any request may carry it (the page's or the program's).
bool requestMaySet(const std::string& name);

}  // namespace property_policy
