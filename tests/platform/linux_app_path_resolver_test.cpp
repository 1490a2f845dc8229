/*
 * Checks that environment variables are read with unset and empty giving the same empty string,
 * and that resolve throws a logic_error.
 */
#include "platform/linux_app_path_resolver.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::ScopedEnv;

TEST(LinuxAppPathResolver, AnUnsetVariableReadsLikeAnEmptyOne) {
  ScopedEnv env;
  env.set("BREVANTO_RESOLVER_SET", "/h/u");
  env.set("BREVANTO_RESOLVER_EMPTY", "");
  // Removed explicitly, so the result does not depend on the environment the tests were started
  // in.
  env.unset("BREVANTO_RESOLVER_UNSET");
  LinuxAppPathResolver resolver;
  EXPECT_EQ(resolver.getEnvironmentVariable("BREVANTO_RESOLVER_SET"), "/h/u");
  EXPECT_EQ(resolver.getEnvironmentVariable("BREVANTO_RESOLVER_EMPTY"), "");
  EXPECT_EQ(resolver.getEnvironmentVariable("BREVANTO_RESOLVER_UNSET"), "");
}

TEST(LinuxAppPathResolver, ResolvingIsNotSupported) {
  try {
    // Reaching the next line means that nothing was thrown.
    LinuxAppPathResolver().resolve("~/x");
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "not implemented");
  }
}

}  // namespace
