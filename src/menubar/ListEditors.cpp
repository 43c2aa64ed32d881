/*
 * Turns stored vocabulary, snippets, app profiles, the send phrase and the proofreading settings
 * into forms, and answered forms back into values. A list editor works as a pair: the form
 * function writes records one per line, and the matching save function splits that text, parses
 * it, replaces the store's contents and reports how many the store then holds. Answers are found
 * by position, so a form's field order must agree with the indexes its counterpart reads. The
 * final-output part touches no store: the form shows loaded settings, and the edited result is a
 * new value for the caller to keep.
 */
#include "menubar/ListEditors.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/Unicode.h"

namespace vk {

namespace {

// Keeps empty pieces, so the result is never empty and "a||b" at "|" gives "a", "" and "b". The
// separator must not be empty: the search would then match at the same place forever.
std::vector<std::string> splitAt(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // The step skips the separator's full byte length, which matters for the arrow: it takes three
  // bytes in UTF-8, against one for "|".
  for (size_t found; (found = text.find(separator, start)) != std::string::npos; start = found + separator.size())
    pieces.push_back(text.substr(start, found - start));
  // The rest after the last separator: the whole text when there was none, and "" when the text
  // ends in one.
  pieces.push_back(text.substr(start));
  return pieces;
}

// Writes the separator between pieces only, so joining what splitAt gave, with the same separator,
// restores the text exactly. parseSnippetLine relies on this for the body.
std::string joined(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) text += (i ? separator : "") + pieces[i];
  return text;
}

// The pieces between separators, trimmed, empty ones dropped.
std::vector<std::string> trimmedPieces(const std::string& text, const std::string& separator) {
  std::vector<std::string> items;
  for (const auto& piece : splitAt(text, separator)) {
    std::string item = unicode::trimmed(piece);
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

FormField textArea(std::string value, int width, int height, std::string label = "") {
  FormField field;
  field.kind = FormField::Kind::text;
  field.label = std::move(label);
  field.value = std::move(value);
  field.width = width;
  field.height = height;
  return field;
}

FormRequest editorForm(std::string message, std::string informative, std::vector<FormField> fields) {
  return {std::move(message), std::move(informative), std::move(fields), {"Save", "Cancel"}, 1};
}

// The value of the form's field, or empty when the form came back short.
const std::string& fieldValue(const std::vector<FormField>& fields, size_t index) {
  // Static because the function returns a reference, which has to stay valid after the call.
  static const std::string none;
  return index < fields.size() ? fields[index].value : none;
}

// The format must take exactly one double. The buffer has room for 63 characters and the
// terminator; snprintf cuts longer output instead of writing past the end.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

namespace list_editors {

std::vector<std::string> editorLines(const std::string& text) { return trimmedPieces(text, "\n"); }

// Only the first separator divides the line; later ones belong to the body, so "a -> b -> c" gives
// the trigger "a" and the body "b -> c". The id is made last, so a dropped line uses none up.
std::optional<VoiceSnippet> parseSnippetLine(const std::string& line, Uuids& uuids) {
  const std::string text = unicode::trimmed(line);
  if (text.empty()) return std::nullopt;
  std::string separator;
  // Because the arrow is tried first, a "->" in the same line stays ordinary text: "go -> x → y"
  // has the trigger "go -> x" and the body "y".
  if (text.find("→") != std::string::npos)
    separator = "→";
  else if (text.find("->") != std::string::npos)
    separator = "->";
  else
    return std::nullopt;
  auto pieces = splitAt(text, separator);
  if (pieces.size() < 2) return std::nullopt;
  std::string trigger = unicode::trimmed(pieces.front());
  pieces.erase(pieces.begin());
  // Trimming comes after joining, so only the body's outer blanks go and the spacing round an
  // inner separator is kept.
  std::string body = unicode::trimmed(joined(pieces, separator));
  if (trigger.empty() || body.empty()) return std::nullopt;
  return VoiceSnippet{uuids.make(), std::move(trigger), std::move(body)};
}

// Writes the layout parseProfileLine reads. The id is not part of the line, and parsing makes a
// fresh one for each profile.
std::string profileEditorLine(const AppProfile& profile) {
  std::string line = profile.name + " | " + joined(profile.bundleIDs, ", ");
  if (!profile.additionalTerms.empty()) line += " | " + joined(profile.additionalTerms, ", ");
  if (profile.contextMode) {
    // Holds the place of the missing terms, since the mode is read from the fourth field. Name
    // "Mail", id "a.b" and mode "email" give "Mail | a.b |  | email"; without this step "email"
    // would be read as a term.
    if (profile.additionalTerms.empty()) line += " | ";
    line += " | " + *profile.contextMode;
  }
  return line;
}

// The second field must exist but may be blank: "Mail |" gives a profile with no bundle ids.
// Fields after the fourth are ignored, and the mode is taken as typed, without comparing it with
// the names the form lists.
std::optional<AppProfile> parseProfileLine(const std::string& line, Uuids& uuids) {
  const std::string text = unicode::trimmed(line);
  if (text.empty()) return std::nullopt;
  std::vector<std::string> fields;
  // Blank pieces stay in this list, unlike in trimmedPieces, because dropping an empty terms field
  // would move the mode into its place.
  for (const auto& piece : splitAt(text, "|")) fields.push_back(unicode::trimmed(piece));
  if (fields.size() < 2 || fields[0].empty()) return std::nullopt;
  AppProfile profile;
  profile.id = uuids.make();
  profile.name = fields[0];
  profile.bundleIDs = trimmedPieces(fields[1], ",");
  if (fields.size() > 2) profile.additionalTerms = trimmedPieces(fields[2], ",");
  if (fields.size() > 3 && !fields[3].empty()) profile.contextMode = fields[3];
  return profile;
}

std::string sendPhrase(const Defaults& defaults) {
  const std::string phrase = unicode::trimmed(defaults.string(sendPhraseKey).value_or(""));
  return phrase.empty() ? defaultSendPhrase : phrase;
}

// The order of the two areas is the order in which saveVocabulary reads them, so any change has to
// be made in both places.
FormRequest vocabularyForm(const VocabularyStore& store) {
  std::vector<std::string> manual, learned;
  for (const auto& term : store.vocabularyTerms())
    (term.source == VocabularyTerm::Source::manual ? manual : learned).push_back(term.text);
  return editorForm("Edit Vocabulary",
                    "Enter custom words and phrases, one per line (max " + std::to_string(vocabularyLimit) +
                        ").\nManual words and learned words are stored separately.",
                    {textArea(joined(manual, "\n"), 350, 110, "Manual words"),
                     textArea(joined(learned, "\n"), 350, 110, "Learned words")});
}

FormRequest snippetsForm(const SnippetStore& store) {
  std::vector<std::string> lines;
  // The arrow is written whichever separator was typed. Since the arrow also wins when parsing, a
  // trigger that contains "->" reads back whole.
  for (const auto& snippet : store.snippets()) lines.push_back(snippet.trigger + " → " + snippet.body);
  return editorForm("Edit Voice Snippets",
                    "One snippet per line. Format: trigger phrase → replacement text\nYou can also use -> as "
                    "separator. Max " +
                        std::to_string(snippetLimit) +
                        " snippets.\n\nExamples:\nmy email → ada@example.org\nsign off -> Thanks, Ada",
                    {textArea(joined(lines, "\n"), 400, 200)});
}

FormRequest sendPhraseForm(const Defaults& defaults) {
  FormField field;
  field.kind = FormField::Kind::line;
  // The default stands in only when nothing is stored. A stored phrase appears as it is, whereas
  // sendPhrase trims it and replaces a blank one.
  field.value = defaults.string(sendPhraseKey).value_or(defaultSendPhrase);
  field.width = 320;
  field.height = 24;
  return editorForm("Edit Send Phrase", "Say this phrase at the end to send (press Return/Enter).", {field});
}

FormRequest profilesForm(const AppProfileStore& store) {
  std::vector<std::string> lines;
  for (const auto& profile : store.profiles()) lines.push_back(profileEditorLine(profile));
  return editorForm("Edit App Profiles",
                    "One profile per line. Format: Profile Name | bundle.id.1, bundle.id.2 | extra term 1, extra "
                    "term 2\nOptional context mode after a third |: general, casual, email, code, or notes.\nMax " +
                        std::to_string(profileLimit) + " profiles.",
                    {textArea(joined(lines, "\n"), 450, 200)});
}

// The counts come from the store after the replacement, not from the typed lines, so they show
// what remains once the store has applied its limit.
std::string saveVocabulary(VocabularyStore& store, const std::vector<FormField>& fields) {
  store.replaceTerms(editorLines(fieldValue(fields, 0)), editorLines(fieldValue(fields, 1)));
  size_t manual = 0;
  // The comparison adds 1 for a manual term and 0 otherwise; the message reports whatever is left
  // of the total as learned.
  for (const auto& term : store.vocabularyTerms()) manual += term.source == VocabularyTerm::Source::manual;
  const size_t total = store.vocabularyTerms().size();
  return "Vocabulary updated: " + std::to_string(total) + " terms (" + std::to_string(manual) + " manual, " +
         std::to_string(total - manual) + " learned)";
}

// The whole list is replaced, so an empty or absent field hands the store an empty list. Lines
// need no trimming here because parseSnippetLine does it.
std::string saveSnippets(SnippetStore& store, const std::vector<FormField>& fields, Uuids& uuids) {
  std::vector<VoiceSnippet> snippets;
  for (const auto& line : splitAt(fieldValue(fields, 0), "\n"))
    if (auto snippet = parseSnippetLine(line, uuids)) snippets.push_back(std::move(*snippet));
  store.replaceSnippets(std::move(snippets));
  return "Snippets updated: " + std::to_string(store.snippets().size()) + " snippets";
}

// A blank answer stores the default phrase itself rather than leaving the old one in place.
std::string saveSendPhrase(Defaults& defaults, const std::vector<FormField>& fields) {
  std::string phrase = unicode::trimmed(fieldValue(fields, 0));
  if (phrase.empty()) phrase = defaultSendPhrase;
  defaults.set(sendPhraseKey, phrase);
  return "Send phrase updated: '" + phrase + "'";
}

// Lines that do not parse are skipped without stopping the rest, and the remaining profiles reach
// the store in the order typed.
std::string saveProfiles(AppProfileStore& store, const std::vector<FormField>& fields, Uuids& uuids) {
  std::vector<AppProfile> profiles;
  for (const auto& line : splitAt(fieldValue(fields, 0), "\n"))
    if (auto profile = parseProfileLine(line, uuids)) profiles.push_back(std::move(*profile));
  store.replaceProfiles(std::move(profiles));
  return "Profiles updated: " + std::to_string(store.profiles().size()) + " profiles";
}

}  // namespace list_editors

namespace final_output_editor {

namespace {

// These values are indexes into the form's fields, so form has to list its rows in exactly this
// order for edited to find each answer.
enum Row : size_t { temperatureRow, maxTokensRow, samplingRow, styleRow, topKRow, probabilityRow };

// One leading '+' is allowed; from_chars takes only '-'.
std::string_view withoutPlus(std::string_view text) {
  // Takes off one sign only, so "++5" still begins with '+' and both readers turn it down.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return text;
}

FormField row(FormField::Kind kind, std::string label, std::string value, std::vector<std::string> choices = {},
              size_t selected = 0) {
  FormField field;
  field.kind = kind;
  field.label = std::move(label);
  field.value = std::move(value);
  field.choices = std::move(choices);
  field.selected = selected;
  field.width = 180;
  field.height = 22;
  return field;
}

// Saturates where a bare cast would wrap: with a 32-bit int, 3000000000 becomes 2147483647 instead
// of a negative number.
int clampedToInt(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

std::optional<double> readDecimal(const std::string& text) {
  // Kept in a named local because the view below points into it; a temporary would be gone before
  // the digits are read.
  const std::string trimmed = unicode::trimmed(text);
  std::string_view digits = withoutPlus(trimmed);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use, so "0.5x" yields 0.5 with the end at
  // "x"; comparing the ends rejects it. The finite test is needed because from_chars accepts "nan"
  // and "inf".
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int64_t> readInteger(const std::string& text) {
  const std::string trimmed = unicode::trimmed(text);
  std::string_view digits = withoutPlus(trimmed);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "12.5" stops at the dot and fails the end test, while a number beyond 64 bits sets the error;
  // both give none.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The two choice rows use the enumerators' numeric values as the selected index, so each list of
// labels has to follow the order of its enum.
FormRequest form(const ProofreadingSettings& loaded) {
  using Kind = FormField::Kind;
  return {"AI Final Output Settings",
          "Applies to final output only. Proofread and Rewrite are mutually exclusive. Custom vocabulary terms "
          "remain locked.",
          {row(Kind::line, "Temperature", formatted("%.2f", loaded.temperature)),
           row(Kind::line, "Max Tokens", std::to_string(loaded.maxTokens)),
           row(Kind::choice, "Sampling Mode", "", {"Greedy", "Top-K", "Probability"},
               static_cast<size_t>(loaded.samplingMode)),
           row(Kind::choice, "Rewrite Style", "", {"Light", "Balanced", "Heavy"},
               static_cast<size_t>(loaded.rewriteStyle)),
           row(Kind::line, "Top-K", std::to_string(loaded.topK)),
           row(Kind::line, "Probability", formatted("%.2f", loaded.probabilityThreshold))},
          {"Save", "Cancel"},
          1};
}

// Starting from a copy keeps the mode, which has no row here. When a row is missing, a number
// keeps its loaded value, but a choice falls back to index 0: greedy or light.
ProofreadingSettings edited(const ProofreadingSettings& loaded, const std::vector<FormField>& fields) {
  ProofreadingSettings settings = loaded;
  auto field = [&](Row at) -> const FormField* { return at < fields.size() ? &fields[at] : nullptr; };
  if (auto* f = field(temperatureRow))
    if (auto value = readDecimal(f->value)) settings.temperature = *value;
  if (auto* f = field(maxTokensRow))
    if (auto value = readInteger(f->value)) settings.maxTokens = clampedToInt(*value);
  if (auto* f = field(topKRow))
    if (auto value = readInteger(f->value)) settings.topK = clampedToInt(*value);
  if (auto* f = field(probabilityRow))
    if (auto value = readDecimal(f->value)) settings.probabilityThreshold = *value;
  const size_t sampling = field(samplingRow) ? field(samplingRow)->selected : 0;
  // Mapping by name instead of casting means an index other than 1 or 2 gives greedy, never a
  // value outside the enum.
  settings.samplingMode = sampling == 1   ? ProofreadingSamplingMode::topK
                          : sampling == 2 ? ProofreadingSamplingMode::probabilityThreshold
                                          : ProofreadingSamplingMode::greedy;
  const size_t style = field(styleRow) ? field(styleRow)->selected : 0;
  settings.rewriteStyle = style == 1 ? RewriteStyle::balanced : style == 2 ? RewriteStyle::heavy : RewriteStyle::light;
  return settings;
}

// Logs the settings' raw values, not the form's labels, and prints decimals as the form does, so
// 0.9 appears as 0.90.
std::string logLine(const ProofreadingSettings& s) {
  return "AI final-output settings updated: mode=" + std::string(rawValue(s.mode)) +
         " rewriteStyle=" + std::string(rawValue(s.rewriteStyle)) + " temp=" + formatted("%.2f", s.temperature) +
         " maxTokens=" + std::to_string(s.maxTokens) + " sampling=" + std::string(rawValue(s.samplingMode)) +
         " topK=" + std::to_string(s.topK) + " probability=" + formatted("%.2f", s.probabilityThreshold);
}

}  // namespace final_output_editor

}  // namespace vk
