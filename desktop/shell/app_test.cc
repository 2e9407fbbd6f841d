/*
 * Checks that AppBuilder builds with and without a plugin_builtins callback, and what that
 * callback can see and change in the command table. Each test moves a fresh context into build,
 * which takes it over.
 */
#include "desktop/shell/app.h"

#include <gtest/gtest.h>

namespace talvir::desktop::shell {
namespace app_test {

TEST(AppBuilder, PluginCommandsJoinTheShellsOwnBuiltins) {
  auto ctx = build_app_context_on_large_stack(PageAssets());
  ASSERT_TRUE(ctx.ok());
  int calls = 0;
  size_t shell_own = 0;
  auto app = AppBuilder()
                 .plugin_builtins([&](CommandTable& t) {
                   // The captures are by reference, so calls and shell_own must outlive build; the
                   // checks after it show that the callback ran exactly once.
                   ++calls;
                   // The very table that holds the shell's built-ins, not the
                   // program's own commands.
                   EXPECT_NE(t.find("plugin:window|title"), nullptr);
                   EXPECT_EQ(t.find("app_state"), nullptr);
                   shell_own = t.size();
                   t.add("plugin:probe|ping", Run::Inline, [](Call&) -> CommandResult { return Answer::null(); });
                   EXPECT_EQ(t.size(), shell_own + 1);
                 })
                 .build(std::move(*ctx));
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(calls, 1);
  EXPECT_GT(shell_own, 0u);
}

TEST(AppBuilder, WithoutPluginCommandsTheShellStillBuilds) {
  auto ctx = build_app_context_on_large_stack(PageAssets());
  ASSERT_TRUE(ctx.ok());
  EXPECT_TRUE(AppBuilder().build(std::move(*ctx)).ok());
}

}  // namespace app_test
}  // namespace talvir::desktop::shell
