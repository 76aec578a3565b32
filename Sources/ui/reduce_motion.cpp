// GIO's D-Bus headers name struct members "signals", which Qt's keyword
// macro would rewrite; Qt may already be in (the precompiled header).
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "ui/reduce_motion.h"

namespace sylvarin {

namespace {

constexpr const char* schemaId = "org.gnome.desktop.interface";
constexpr const char* animationsKey = "enable-animations";

void animationsChanged(GSettings* settings, const gchar* key, gpointer) {
  if (g_strcmp0(key, animationsKey) == 0) {
    ReduceMotion::instance().set(!g_settings_get_boolean(settings, animationsKey));
  }
}

}  // namespace

ReduceMotion& ReduceMotion::instance() {
  // Never destroyed: the GSettings callback may outlive static destruction.
  static ReduceMotion* motion = new ReduceMotion();
  return *motion;
}

void ReduceMotion::set(bool on) {
  if (on_ == on) {
    return;
  }
  on_ = on;
  emit changed(on_);
}

bool ReduceMotion::followDesktop() {
  if (settings_) {
    return true;
  }
  // Looking the schema up first: g_settings_new aborts the process for a
  // schema that is not installed.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) {
    return false;
  }
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
  if (!schema) {
    return false;
  }
  const bool hasKey = g_settings_schema_has_key(schema, animationsKey);
  if (!hasKey) {
    g_settings_schema_unref(schema);
    return false;
  }
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  settings_ = settings;
  // Qt's GLib event dispatcher runs the default main context, which delivers
  // the change notifications on the main thread.
  g_signal_connect(settings, "changed", G_CALLBACK(animationsChanged), nullptr);
  set(!g_settings_get_boolean(settings, animationsKey));
  return true;
}

}  // namespace sylvarin
