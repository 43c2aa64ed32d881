#pragma once

// Where the checkout and the programs under test are. The build defines them
// in a file of its own (see CMakeLists.txt): a folder named on the compile
// command would keep a clone elsewhere from reusing the compiler cache.
extern const char vkSourceDir[];
extern const char vkInputMethodProgram[];
extern const char vkDictationProgram[];
extern const char vkTargetWindowProgram[];
extern const char vkGtkEntryScript[];
extern const char vkTestArtifactsDir[];

#define VK_SOURCE_DIR vkSourceDir
#define VK_INPUT_METHOD_PROGRAM vkInputMethodProgram
#define VK_DICTATION_PROGRAM vkDictationProgram
#define VK_TARGET_WINDOW_PROGRAM vkTargetWindowProgram
#define VK_GTK_ENTRY_SCRIPT vkGtkEntryScript
#define VK_TEST_ARTIFACTS_DIR vkTestArtifactsDir
