/*
 * Builds the tray's two fixed items and turns an item's id back into an action; the "show" and
 * "quit" literals must match in both functions.
 */
#include "desktop/tray_menu.h"

namespace kovra_desktop::tray_menu {

std::vector<kovra_platform::MenuItem> base_menu(std::string_view window_title) {
  kovra_platform::MenuItem show;
  show.id = "show";
  show.label = "打开 " + std::string(window_title);
  kovra_platform::MenuItem quit;
  quit.id = "quit";
  quit.label = "退出";
  return {show, quit};
}

Action route(std::string_view id) {
  if (id == "refresh-providers") return Action::RefreshProviders;
  if (id == "show") return Action::Show;
  if (id == "quit") return Action::Quit;
  // 9 is the length of "provider:"; substr clamps, so a shorter or empty id compares unequal
  // instead of throwing.
  if (id.substr(0, 9) == "provider:") return Action::Provider;
  return Action::None;
}

}  // namespace kovra_desktop::tray_menu
