#pragma once

#include <functional>
#include <string>

#include "localai/ManagedPython.h"

namespace vk {

struct LocalAIRecipeServices {
  ManagedPythonServices managed;
  // The model the prefetch fetches, resolved on the main thread.
  std::string modelName;
  double pipSeconds = 1800;
  double importSeconds = 120;
  double prefetchSeconds = 3600;
};

struct LocalAIRecipeResult {
  int status = 1;
  std::string log;
};

// Loads the model once so the package fetches its files into its own cache.
extern const char* const localAIPrefetchScript;

// Installs Local AI: a Python (ours or the best local one), the managed
// environment, the recognition package and the model. Blocks for a long
// time; progress texts may come from any thread.
LocalAIRecipeResult runLocalAIInstallRecipe(const LocalAIRecipeServices& services,
                                            const std::function<void(const std::string&)>& progress);
// Removes the managed Python and uninstalls the package from local interpreters.
LocalAIRecipeResult runLocalAIRemovalRecipe(const LocalAIRecipeServices& services);

}  // namespace vk
