/*
 * Treats the menu as data: build_app_menu takes a product name, and the returned submenus and
 * items are compared as whole ordered lists, so a swapped entry fails just like a missing one.
 * Item ids link the two halves, because the ids expected on the added items are fed separately to
 * menu_event_for, which answers with an optional event name.
 */
#include "app_menu.h"

#include <gtest/gtest.h>

namespace lumenary {
namespace {

TEST(AppMenuTest, ApplicationSubmenuComesFirstInItsOrder) {
  auto menu = build_app_menu("Lumenary");
  ASSERT_FALSE(menu.empty());
  const Submenu& app = menu.front();
  EXPECT_EQ(app.title, "Lumenary");
  std::vector<std::string> labels;
  // An empty id marks a separator here, whatever its label, so separators take part in the order
  // check.
  for (const auto& item : app.items) labels.push_back(item.id.empty() ? "---" : item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"About Lumenary", "---", "Settings…",
                                              "Check for Updates…", "---", "Quit Lumenary"}));
  // Separators count in these indexes: 0 is About, 1 the separator, 2 Settings and 3 the update
  // check.
  EXPECT_EQ(app.items[2].id, "open-settings");
  EXPECT_EQ(app.items[2].accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(app.items[3].id, "check-for-updates");
  EXPECT_EQ(app.items[3].accelerator, "");
}

TEST(AppMenuTest, StandardSubmenusFollow) {
  std::vector<std::string> titles;
  for (const auto& submenu : build_app_menu("Lumenary")) titles.push_back(submenu.title);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Lumenary", "File", "Edit", "View", "Window", "Help"}));
}

struct EventCase {
  const char* id;
  const char* event;  // null: none
};

class MenuEventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(MenuEventTest, ForwardsOnlyTheTwoAddedItemsByExactId) {
  auto event = menu_event_for(GetParam().id);
  // A null event has to be handled apart, since comparing against it as text would read through a
  // null pointer.
  if (GetParam().event) {
    EXPECT_EQ(event, GetParam().event);
  } else {
    EXPECT_EQ(event, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ids, MenuEventTest,
    ::testing::Values(EventCase{"open-settings", "app-menu:open-settings"},
                      EventCase{"check-for-updates", "app-menu:check-for-updates"},
                      EventCase{"Open-Settings", nullptr}, EventCase{"open-settings ", nullptr},
                      EventCase{"about", nullptr}, EventCase{"quit", nullptr}));

}  // namespace
}  // namespace lumenary
