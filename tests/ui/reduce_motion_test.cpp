// GIO's D-Bus headers name struct members "signals" (Qt's keyword macro).
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "ui/reduce_motion.h"
#include "ui_test_support.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

TEST(ReduceMotion, StartsOffAndSignalsOnlyRealChanges) {
  ReduceMotion& motion = ReduceMotion::instance();
  EXPECT_FALSE(motion.isOn());
  QSignalSpy changes(&motion, &ReduceMotion::changed);
  motion.set(false);
  EXPECT_EQ(changes.count(), 0);
  motion.set(true);
  motion.set(true);
  ASSERT_EQ(changes.count(), 1);
  EXPECT_TRUE(changes.at(0).at(0).toBool());
  EXPECT_TRUE(ReduceMotion::on());
  motion.set(false);
  EXPECT_EQ(changes.count(), 2);
  EXPECT_EQ(&motion, &ReduceMotion::instance());
}

// The desktop's animation switch, through GSettings' in-memory store (no
// D-Bus or dconf needed): turning animations off asks to reduce motion, and a
// later change is followed.
TEST(ReduceMotion, FollowsTheDesktopAnimationSetting) {
  qputenv("GSETTINGS_BACKEND", "memory");
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (!schema) {
    GTEST_SKIP() << "The desktop interface settings schema is not installed.";
  }
  GSettings* desktop = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  g_settings_set_boolean(desktop, "enable-animations", FALSE);

  ReduceMotion& motion = ReduceMotion::instance();
  ASSERT_TRUE(motion.followDesktop());
  EXPECT_TRUE(motion.isOn());
  EXPECT_TRUE(motion.followDesktop());

  QSignalSpy changes(&motion, &ReduceMotion::changed);
  g_settings_set_boolean(desktop, "enable-animations", TRUE);
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes.count() == 1; }));
  EXPECT_FALSE(motion.isOn());
  g_settings_set_boolean(desktop, "enable-animations", FALSE);
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes.count() == 2; }));
  EXPECT_TRUE(motion.isOn());
  g_object_unref(desktop);
}

}  // namespace
}  // namespace sylvarin
