/*
 * Binds four synchronous calls to the stores' getters and setters: each lambda reads its
 * arguments, calls one store function and wraps the outcome. The getters have no failure path of
 * their own, since a missing value becomes false or the caller's fallback; the setters pass a
 * failed write on and otherwise answer null.
 */
#include "ui_stores/commands.hpp"

#include "ui_stores/ui_stores.hpp"

namespace orvik::ui_stores {

using dispatch::Args;
using dispatch::CallContext;

void register_ui_store_commands(dispatch::CommandTable& t) {
  t.add_sync("ui_flag_get", [](const Args& a, CallContext&) -> Result<Json> {
    return Json(get_ui_flag(a.str("name")));
  });
  t.add_sync("ui_flag_set", [](const Args& a, CallContext&) -> Result<Json> {
    auto name = a.str("name");
    auto value = a.boolean("value");
    if (auto st = set_ui_flag(name, value); !st) return fail(st.error());
    return Json(nullptr);
  });
  t.add_sync("ui_pref_get_num", [](const Args& a, CallContext&) -> Result<Json> {
    auto name = a.str("name");
    auto fallback = a.number("fallback");
    return Json(get_ui_pref_num(name, fallback));
  });
  t.add_sync("ui_pref_set_num", [](const Args& a, CallContext&) -> Result<Json> {
    auto name = a.str("name");
    auto value = a.number("value");
    if (auto st = set_ui_pref_num(name, value); !st) return fail(st.error());
    return Json(nullptr);
  });
}

}  // namespace orvik::ui_stores
