/*
 * Checks the fixed context the program hands its shell at start: identity, main window, command
 * grants, content policy, page scripts, placeholder page and icon. Each test builds it afresh from
 * the placeholder assets and reads the result, so the tests share no state and open no window. The
 * grants are checked twice, as a table and through the shell's own check, which also catches a
 * table that looks right but answers wrongly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "desktop/src/main/inner.h"
#include "platform/src/shell/page_scripts.h"

namespace {

namespace shell = vorn_platform::shell;
using vorn_desktop::main::inner;
using vorn_desktop::main::placeholder;

TEST(Context, IdentityAndTheMainWindowAtIndexZero) {
  const auto c = inner(placeholder());
  EXPECT_EQ(c.identity.product_name, "VORN");
  EXPECT_EQ(c.identity.identifier, "com.velmorit.vorn");
  EXPECT_EQ(c.identity.version, "0.9.21");
  EXPECT_EQ(c.identity.executable, "vorn-desktop");
  // The tests below index the first window, so a different count has to stop here.
  ASSERT_EQ(c.windows.size(), 1u);

  // The expected window starts from the defaults and sets what differs from them. Comparing it
  // whole also catches a change to a field that isn't named here.
  shell::WindowSpec expected;
  expected.label = "main";
  expected.url = "index.html?desktop=1&strip=1";
  expected.title = "VORN";
  expected.title_hidden = true;
  expected.title_bar = shell::TitleBar::overlay;
  expected.inner_size = {1440, 900};
  expected.min_inner_size = shell::LogicalSize{640, 680};
  expected.created_at_start = true;
  // Everything else is an ordinary window's: resizable, maximizable,
  // minimizable, closable, visible and focused, decorated with a shadow, file
  // drops reported, no zoom keys, scripts on, the system's theme.
  EXPECT_EQ(c.windows[0], expected);
  // Some defaults are checked by name as well: if a default itself changed, both sides of the
  // comparison above could change together and still be equal.
  EXPECT_TRUE(c.windows[0].resizable && c.windows[0].maximizable && c.windows[0].file_drops && c.windows[0].scripts);
  EXPECT_FALSE(c.windows[0].max_inner_size || c.windows[0].position || c.windows[0].centred ||
               c.windows[0].zoom_hotkeys || c.windows[0].private_browsing || c.windows[0].accept_first_click);
}

TEST(Context, OnlyTheTitleStripsThreeWindowCommandsAreGranted) {
  const auto c = inner(placeholder());
  ASSERT_EQ(c.security.capabilities.size(), 1u);
  EXPECT_EQ(c.security.capabilities[0].identifier, "title-strip");
  EXPECT_EQ(c.security.capabilities[0].windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(c.security.capabilities[0].local_only);

  // A set drops repeats, so the comparison below is about which commands are granted and not how
  // many rows there are. The window and the local-only mark are checked on every row.
  std::set<std::string> granted;
  for (const auto& row : c.security.allowed) {
    granted.insert(row.command);
    EXPECT_EQ(row.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(row.local_only);
  }
  EXPECT_EQ(granted, (std::set<std::string>{std::string(shell::commands::move_window),
                                            std::string(shell::commands::toggle_zoom),
                                            std::string(shell::commands::in_full_screen)}));

  const std::string_view main_page = "vorn://app/index.html?desktop=1&strip=1";
  for (auto command : {shell::commands::move_window, shell::commands::toggle_zoom, shell::commands::in_full_screen}) {
    // The same command from four callers. The main window on its own page passes; two other
    // windows fail although their pages are local; and the main window fails as soon as it shows a
    // remote page.
    EXPECT_TRUE(shell::check_call(c.security.allowed, command, "main", main_page)) << command;
    EXPECT_FALSE(shell::check_call(c.security.allowed, command, "panel-mixer", "vorn://app/panel.html")) << command;
    EXPECT_FALSE(shell::check_call(c.security.allowed, command, "video-out", "vorn://app/video-out.html")) << command;
    EXPECT_FALSE(shell::check_call(c.security.allowed, command, "main", "https://example.com/")) << command;
  }
  // These commands have no row in the table, so even the main page is refused.
  for (auto command : {shell::commands::dialog_open, shell::commands::dialog_message, shell::commands::dialog_save}) {
    EXPECT_FALSE(shell::check_call(c.security.allowed, command, "main", main_page)) << command;
  }
  // This command has no row either, yet it passes from a panel: a missing row doesn't by itself
  // mean a refusal.
  EXPECT_TRUE(shell::check_call(c.security.allowed, "desktop_command", "panel-mixer", "vorn://app/panel.html"));

  // Compared as one string, so a changed order fails too. Inline styles are allowed while inline
  // scripts are not, so a page has to load its scripts from files of the app.
  EXPECT_EQ(c.security.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "media-src 'self' blob:; connect-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; "
            "form-action 'none'");
}

TEST(Context, ScriptsPlaceholderAndIcon) {
  const auto c = inner(placeholder());
  ASSERT_EQ(c.page_scripts.size(), 2u);
  // The order counts: the global script comes before the dialog script.
  EXPECT_EQ(c.page_scripts[0], shell::global_script());
  EXPECT_EQ(c.page_scripts[1], shell::dialog_script());
  for (auto name : {"invoke", "moveWindow", "toggleZoom", "inFullScreen"}) {
    EXPECT_NE(c.page_scripts[0].find(name), std::string::npos) << name;
  }

  ASSERT_TRUE(c.assets);
  const auto page = c.assets->get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>VORN</title>"), std::string::npos);
  // The placeholder has no panel page, and an unknown path gives no value instead of an empty
  // page.
  EXPECT_EQ(c.assets->get("/panel.html"), std::nullopt);

  EXPECT_EQ(c.icon.width, 512u);
  EXPECT_EQ(c.icon.height, 512u);
  // Four bytes a pixel: 512 x 512 x 4 = 1,048,576.
  ASSERT_EQ(c.icon.rgba.size(), 1'048'576u);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < c.icon.rgba.size(); i += 4) {
    ASSERT_EQ(c.icon.rgba[i + 3], 255) << "pixel " << i / 4 << " is not opaque";
    // Packs red, green and blue into one number, so 1, 2, 3 becomes 65,536 + 512 + 3 = 66,051 and
    // different colours can't fall together.
    colours.insert(c.icon.rgba[i] << 16 | c.icon.rgba[i + 1] << 8 | c.icon.rgba[i + 2]);
  }
  EXPECT_GT(colours.size(), 16u) << "the icon is a flat fill";
}

}  // namespace
