/*
 * Turns a Manifest into its JSON document and back, splits a run's scripts into one manifest per
 * database, and words times and binary-log positions. Writing and reading are built from mirrored
 * helpers: BytesJson with BytesOf, NamesJson with NamesOf, KindName with KindOf, BinaryLogJson
 * with BinaryLogOf. A field changed on one side has to change on the other, or ParseManifest
 * rejects or misreads what ManifestJson wrote. The reading helpers report bad input by throwing
 * json exceptions, so they must be called inside ParseManifest's try block.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "text/utf8.h"

const char kManifestName[] = "%manifest.json";
const char kManifestFormat[] = "quorlin-manifest";

namespace {

// Fields in the order written, so the document reads from its format down.
using json = nlohmann::ordered_json;

const char kDigits[] = "0123456789abcdef";

// Names are bytes and JSON strings are text: a name that is not UTF-8 is
// kept as hex, so every byte comes back.
json BytesJson(const std::string& bytes) {
  // Each inner pair starts with a string, so the json library builds an object from the braces and
  // not an array. Invalid UTF-8 must not reach this branch, because dump throws on such a string.
  if (IsValidUtf8(bytes)) return {{"encoding", "utf8"}, {"value", bytes}};
  std::string hex;
  // The unsigned type keeps byte >> 4 within 0 to 15 for bytes from 0x80 up. The byte 0xE9, for
  // example, gives index 14 and then 9, written as "e9".
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return {{"encoding", "hex"}, {"value", hex}};
}

// Accepts upper-case digits too, although BytesJson writes lower case. The -1 for any other
// character is what lets BytesOf detect a damaged value.
int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// Throws json's own errors for a malformed field, which ParseManifest turns
// into its reason.
std::string BytesOf(const json& field, const char* what) {
  const std::string encoding = field.at("encoding").get<std::string>();
  const std::string value = field.at("value").get<std::string>();
  if (encoding == "utf8") return value;
  std::string bytes;
  // Decodes two digits to a byte: "e9" gives 14 * 16 + 9 = 233. A bad digit ends the loop early
  // and leaves bytes too short for the length check below, so "e9zz" yields one byte, 1 * 2
  // differs from 4, and the value is refused. An empty value passes as an empty name.
  if (encoding == "hex" && value.size() % 2 == 0) {
    for (size_t i = 0; i < value.size(); i += 2) {
      const int high = HexValue(value[i]);
      const int low = HexValue(value[i + 1]);
      if (high < 0 || low < 0) break;
      bytes += static_cast<char>(high * 16 + low);
    }
    if (bytes.size() * 2 == value.size()) return bytes;
  }
  // Reached for an encoding other than the two known ones, an odd number of hex digits or a bad
  // digit. The error derives from json::exception, so ParseManifest's one handler catches it with
  // the library's own errors.
  throw json::other_error::create(501, std::string("bad name in ") + what, nullptr);
}

json NamesJson(const std::vector<std::string>& names) {
  json list = json::array();
  for (const std::string& name : names) list.push_back(BytesJson(name));
  return list;
}

std::vector<std::string> NamesOf(const json& field, const char* what) {
  std::vector<std::string> names;
  for (const json& name : field) names.push_back(BytesOf(name, what));
  return names;
}

// These words are part of the stored format. A new kind needs a case here and a place in KindOf's
// list; without the case it would be written as "table".
const char* KindName(ScriptKind kind) {
  switch (kind) {
    case ScriptKind::kTable: return "table";
    case ScriptKind::kView: return "view";
    case ScriptKind::kSequence: return "sequence";
    case ScriptKind::kRoutines: return "routines";
    case ScriptKind::kAccounts: return "accounts";
  }
  return "table";
}

// Searches by comparing with KindName's words, so the spelling lives in one place. An unlisted
// word throws, and the whole manifest is then refused.
ScriptKind KindOf(const std::string& name) {
  for (ScriptKind kind :
       {ScriptKind::kTable, ScriptKind::kView, ScriptKind::kSequence, ScriptKind::kRoutines, ScriptKind::kAccounts}) {
    if (name == KindName(kind)) return kind;
  }
  throw json::other_error::create(501, "unknown script kind " + name, nullptr);
}

json BinaryLogJson(const BinaryLogPosition& position) {
  switch (position.state) {
    case BinaryLogPosition::State::kRecorded:
      return {{"state", "recorded"},
              {"file", BytesJson(position.file)},
              {"position", position.position},
              {"gtidPosition", position.gtidPosition}};
    case BinaryLogPosition::State::kNotWritten:
      // The statement is for people reading the document; BinaryLogOf looks at the state alone.
      return {{"state", "none"}, {"statement", "the server writes no binary log"}};
    case BinaryLogPosition::State::kUnknown: break;
  }
  return {{"state", "unknown"}, {"reason", BytesJson(position.reason)}};
}

BinaryLogPosition BinaryLogOf(const json& field) {
  BinaryLogPosition position;
  const std::string state = field.at("state").get<std::string>();
  if (state == "recorded") {
    position.state = BinaryLogPosition::State::kRecorded;
    position.file = BytesOf(field.at("file"), "binaryLog.file");
    position.position = field.at("position").get<uint64_t>();
    position.gtidPosition = field.at("gtidPosition").get<std::string>();
  } else if (state == "none") {
    position.state = BinaryLogPosition::State::kNotWritten;
  } else {
    // Any state other than "recorded" and "none" is read as unknown, which is the default state of
    // position. The reason must then be present, or at throws.
    position.reason = BytesOf(field.at("reason"), "binaryLog.reason");
  }
  return position;
}

}  // namespace

// Keeps first-seen order by searching the manifests made so far. Scripts of databases a, b, a give
// two manifests: a with two scripts, then b with one.
std::vector<Manifest> ManifestsByDatabase(const Manifest& run, const std::vector<ManifestScript>& scripts) {
  std::vector<Manifest> manifests;
  for (const ManifestScript& script : scripts) {
    if (script.database.empty()) continue;
    auto same = [&](const Manifest& m) { return m.database == script.database; };
    auto found = std::find_if(manifests.begin(), manifests.end(), same);
    if (found == manifests.end()) {
      // The copy brings along the run's own database and script list, so both are replaced before
      // this database's scripts are added.
      manifests.push_back(run);
      manifests.back().database = script.database;
      manifests.back().scripts.clear();
      // push_back may have moved the elements and left found dangling, so it is taken anew.
      found = manifests.end() - 1;
    }
    found->scripts.push_back(script);
  }
  return manifests;
}

std::string ManifestJson(const Manifest& manifest) {
  const ScriptOptions& options = manifest.options;
  // The scripts go in last and are built in place: an initializer list
  // would copy every one of them.
  json document = {
      {"format", kManifestFormat},
      {"formatVersion", kManifestFormatVersion},
      {"tool", {{"name", "quorlin"}, {"version", manifest.toolVersion}}},
      {"server",
       {{"version", BytesJson(manifest.server.version)},
        {"hostname", BytesJson(manifest.server.hostname)},
        {"port", manifest.server.port},
        {"serverId", manifest.server.serverId}}},
      {"database", BytesJson(manifest.database)},
      {"run",
       {{"start", manifest.startUtc},
        {"end", manifest.endUtc},
        {"completed", manifest.completed},
        {"errors", manifest.errorCount}}},
      {"options",
       {{"fullSchema", options.fullSchema},
        {"useBaseName", options.useBaseName},
        {"limit", options.limit},
        {"clientQuoting", options.clientQuoting},
        {"tables", NamesJson(options.tables)},
        {"excludes", NamesJson(options.excludes)},
        {"connections", options.connections}}},
      {"snapshot",
       {{"one", manifest.snapshot.started},
        {"connections", manifest.snapshot.connections},
        {"fallback", BytesJson(manifest.snapshot.fallback)}}},
      {"binaryLog", BinaryLogJson(manifest.binaryLog)},
      {"scripts", json::array()},
      {"emptyDatabase", manifest.emptyDatabase ? json{{"characterSet", manifest.characterSet},
                                                      {"collation", manifest.collation}}
                                               : json()},
  };
  // The empty array put into the literal above holds this key's place ahead of emptyDatabase. An
  // ordered_json object stores its members in a vector, so adding a key to document while this
  // reference is in use could invalidate it.
  json& scripts = document["scripts"];
  // Reserving the full count keeps finished entries from being moved as the list grows.
  scripts.get_ref<json::array_t&>().reserve(manifest.scripts.size());
  for (const ManifestScript& script : manifest.scripts) {
    json& entry = scripts.emplace_back(json::object());
    entry["path"] = BytesJson(script.path);
    entry["database"] = BytesJson(script.database);
    entry["name"] = BytesJson(script.name);
    entry["kind"] = KindName(script.kind);
    entry["rows"] = script.rows;
    entry["bytes"] = script.bytes;
    entry["sha256"] = script.sha256;
    entry["completed"] = script.completed;
  }
  // Throws if a string is not valid UTF-8, so fields stored without BytesJson, such as limit and
  // gtidPosition, must already be UTF-8 text.
  std::string text = document.dump(2);
  text += '\n';
  return text;
}

bool ParseManifest(const std::string& text, Manifest* manifest, std::string* reason) {
  // With exceptions turned off, a syntax error comes back as a discarded value and not as a throw.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    *reason = "the manifest is no JSON document";
    return false;
  }
  // From here on a missing key, a wrong type or an error thrown by BytesOf or KindOf ends in the
  // single handler below, which gives the "damaged" reason.
  try {
    if (document.at("format").get<std::string>() != kManifestFormat) {
      *reason = "the manifest is of another format";
      return false;
    }
    // Checked before the other fields, so a document of another version is reported as such and
    // not as damaged.
    const int version = document.at("formatVersion").get<int>();
    if (version != kManifestFormatVersion) {
      *reason = "the manifest's format version " + std::to_string(version) + " is unknown";
      return false;
    }
    // Filled in a local object and moved out only at the end, so the caller's manifest stays
    // unchanged when a field fails.
    Manifest read;
    read.toolVersion = document.at("tool").at("version").get<std::string>();
    const json& server = document.at("server");
    read.server.version = BytesOf(server.at("version"), "server.version");
    read.server.hostname = BytesOf(server.at("hostname"), "server.hostname");
    read.server.port = server.at("port").get<uint64_t>();
    read.server.serverId = server.at("serverId").get<uint64_t>();
    read.database = BytesOf(document.at("database"), "database");
    const json& run = document.at("run");
    read.startUtc = run.at("start").get<std::string>();
    read.endUtc = run.at("end").get<std::string>();
    read.completed = run.at("completed").get<bool>();
    read.errorCount = run.at("errors").get<uint64_t>();
    const json& options = document.at("options");
    read.options.fullSchema = options.at("fullSchema").get<bool>();
    read.options.useBaseName = options.at("useBaseName").get<bool>();
    read.options.limit = options.at("limit").get<std::string>();
    read.options.clientQuoting = options.at("clientQuoting").get<bool>();
    read.options.tables = NamesOf(options.at("tables"), "options.tables");
    read.options.excludes = NamesOf(options.at("excludes"), "options.excludes");
    read.options.connections = options.at("connections").get<int>();
    const json& snapshot = document.at("snapshot");
    read.snapshot.started = snapshot.at("one").get<bool>();
    read.snapshot.connections = snapshot.at("connections").get<int>();
    read.snapshot.fallback = BytesOf(snapshot.at("fallback"), "snapshot.fallback");
    read.binaryLog = BinaryLogOf(document.at("binaryLog"));
    for (const json& entry : document.at("scripts")) {
      ManifestScript script;
      script.path = BytesOf(entry.at("path"), "a script's path");
      script.database = BytesOf(entry.at("database"), "a script's database");
      script.name = BytesOf(entry.at("name"), "a script's name");
      script.kind = KindOf(entry.at("kind").get<std::string>());
      script.rows = entry.at("rows").get<uint64_t>();
      script.bytes = entry.at("bytes").get<uint64_t>();
      script.sha256 = entry.at("sha256").get<std::string>();
      script.completed = entry.at("completed").get<bool>();
      read.scripts.push_back(std::move(script));
    }
    // The key must be present in either case: null stands for a database that was not found empty,
    // an object carries its character set and collation.
    if (const json& empty = document.at("emptyDatabase"); !empty.is_null()) {
      read.emptyDatabase = true;
      read.characterSet = empty.at("characterSet").get<std::string>();
      read.collation = empty.at("collation").get<std::string>();
    }
    *manifest = std::move(read);
    return true;
  } catch (const json::exception& error) {
    *reason = std::string("the manifest is damaged: ") + error.what();
    return false;
  }
}

std::string UtcIsoTime(int64_t t) {
  const std::time_t seconds = static_cast<std::time_t>(t);
  std::tm parts{};
  // Writes into the caller's own tm, so no static buffer is shared between threads.
  gmtime_r(&seconds, &parts);
  // A four-digit year takes 20 characters and the terminator; t = 0 gives "1970-01-01T00:00:00Z".
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string DescribeBinaryLog(const BinaryLogPosition& position) {
  switch (position.state) {
    case BinaryLogPosition::State::kRecorded:
      return "binary log at " + position.file + ":" + std::to_string(position.position) + ", GTID " +
             (position.gtidPosition.empty() ? std::string("none yet") : position.gtidPosition);
    case BinaryLogPosition::State::kNotWritten: return "the server wrote no binary log";
    case BinaryLogPosition::State::kUnknown: break;
  }
  return "binary-log position unknown: " + position.reason;
}
