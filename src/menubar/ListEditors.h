#pragma once

#include <optional>
#include <string>
#include <vector>

#include "finalization/ProofreadingSettings.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Forms.h"
#include "textprocessing/AppProfileStore.h"
#include "textprocessing/SnippetStore.h"
#include "textprocessing/VocabularyStore.h"

namespace vk {

// The menu's plain-text editors: what each shows, one entry per line, and how
// the edited text goes back into records. Unparsable lines are dropped; the
// stores enforce their size limits. No desktop here: the menu shows the forms.
namespace list_editors {

inline constexpr const char* sendPhraseKey = "speechRecognizer.sendPhrase";
inline constexpr const char* defaultSendPhrase = "ok press send";
inline constexpr size_t vocabularyLimit = 500;
inline constexpr size_t snippetLimit = 50;
inline constexpr size_t profileLimit = 10;

// The text split at line feeds, each piece trimmed, empty pieces dropped.
std::vector<std::string> editorLines(const std::string& text);
// "trigger → body" (or "->"); the arrow wins when both occur. None for a line
// without a separator or with an empty side.
std::optional<VoiceSnippet> parseSnippetLine(const std::string& line, Uuids& uuids);
// "Name | ids | terms | mode", leaving out what the profile does not have.
std::string profileEditorLine(const AppProfile& profile);
// None without a name or without a second field.
std::optional<AppProfile> parseProfileLine(const std::string& line, Uuids& uuids);
// The stored phrase trimmed, or the default when absent or blank.
std::string sendPhrase(const Defaults& defaults);

FormRequest vocabularyForm(const VocabularyStore& store);
FormRequest snippetsForm(const SnippetStore& store);
FormRequest sendPhraseForm(const Defaults& defaults);
FormRequest profilesForm(const AppProfileStore& store);

// Each save takes the answered form's fields, replaces the store's records
// and gives the log line.
std::string saveVocabulary(VocabularyStore& store, const std::vector<FormField>& fields);
std::string saveSnippets(SnippetStore& store, const std::vector<FormField>& fields, Uuids& uuids);
std::string saveSendPhrase(Defaults& defaults, const std::vector<FormField>& fields);
std::string saveProfiles(AppProfileStore& store, const std::vector<FormField>& fields, Uuids& uuids);

}  // namespace list_editors

// The AI final-output settings form: six rows over `ProofreadingSettings`.
// A number that does not read (including "nan" and "inf") keeps the loaded
// value; ranges are the settings' own clamp on save.
namespace final_output_editor {

// A decimal number, optionally signed, finite; none otherwise.
std::optional<double> readDecimal(const std::string& text);
// A base-10 integer within 64 bits with an optional sign; none otherwise.
std::optional<int64_t> readInteger(const std::string& text);

FormRequest form(const ProofreadingSettings& loaded);
// The loaded settings with the form's fields in place of the edited six.
ProofreadingSettings edited(const ProofreadingSettings& loaded, const std::vector<FormField>& fields);
// "AI final-output settings updated: mode=... probability=0.90".
std::string logLine(const ProofreadingSettings& stored);

}  // namespace final_output_editor

}  // namespace vk
