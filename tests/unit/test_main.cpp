// GoogleTest entry point with the wx library initialised, as in the tool.
#include <gtest/gtest.h>
#include <wx/init.h>

#include "log/console.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  wxInitializer initializer;
  if (!initializer.IsOk()) return 255;
  InstallConsoleLog();
  return RUN_ALL_TESTS();
}
