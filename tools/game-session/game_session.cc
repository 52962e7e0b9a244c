/*
 * Runs the addon in a simulated game client and writes its log entries as the client would. The
 * module description gives the files, saved variables and lifecycle functions; Session loads them
 * into a Lua state, steps simulated frames, may reload the UI once, and ends by quitting or
 * crashing. C++ drives the embedded Lua stub through functions in one harness table, and Lua calls
 * back through natives in the same table. Each UI load gets a new Lua state, so what must outlive
 * a reload, such as saved variables and the clock, is kept in Session.
 */
#include "tools/game-session/game_session.h"

#include <lua.hpp>
#include <pugixml.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "companion/common/files.h"
#include "companion/common/resources.h"
#include "companion/common/time.h"
#include "companion/common/unicode.h"

namespace velbrook::game_session {

namespace embedded {
extern const char* const UI_STUB;
extern const char* const DEFAULT_SCENARIO;
}  // namespace embedded

namespace fs = std::filesystem;

namespace {

constexpr const char* WIDE_METATABLE = "velbrook.wstring";
// The global table shared by both sides: open_state puts the natives in it, and
// push_harness_function looks up the stub's functions there.
constexpr const char* HARNESS_GLOBAL = "__VelbrookHarness";
constexpr double FRAME_SECONDS = 0.1;
constexpr std::uintmax_t MAX_READ_BYTES = 1 << 20;
constexpr int MAX_JSON_TO_LUA_DEPTH = 64;

// Drops a namespace prefix, so "x:File" and "File" both give "File".
std::string local_name(const char* tag) {
  std::string_view name = tag;
  auto colon = name.rfind(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

}  // namespace

// Normalizes a path to forward slashes and returns nothing if it is empty, absolute, or holds a
// colon, a ".." segment or a control character. Empty and "." segments are dropped, so "a\.\b//c"
// becomes "a/b/c". A ".." is refused even where it would stay inside, as in "a/../b".
std::optional<std::string> safe_relative_path(std::string_view text) {
  std::string path(text);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty() || path.front() == '/' || path.find(':') != std::string::npos)
    return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // The bound includes path.size() so that the last segment, which has no slash after it, is still
  // handled; start then moves past the end and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") {
      for (unsigned char c : segment) {
        if (c < 32) return std::nullopt;
      }
      if (!out.empty()) out += '/';
      out += segment;
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  auto unit = [&out](std::uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = unicode::next_code_point(utf8, pos);
    // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600 after the
    // subtraction, which gives 0xD83D and 0xDE00, written low byte first as 3D D8 00 DE.
    if (cp >= 0x10000) {
      std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<std::uint32_t>(cp));
    }
  }
  return out;
}

std::string textlog_prefix(std::string_view local_text) {
  // "YYYY-MM-DD HH:MM:SS" -> "[YY/MM/DD][HH:MM:SS]"
  if (local_text.size() < 19) return "";
  // The offsets rely on the fixed-width form shown above. A shorter text has already returned an
  // empty prefix.
  std::string out = "[";
  out += local_text.substr(2, 2);
  out += '/';
  out += local_text.substr(5, 2);
  out += '/';
  out += local_text.substr(8, 2);
  out += "][";
  out += local_text.substr(11, 8);
  out += ']';
  return out;
}

// Collects what the .mod declares, in document order, because the files are later run and the
// functions called in that order. It throws if the XML does not parse, if no UiMod exists, or if a
// file path is refused by safe_relative_path.
ModuleDescription read_module_description(const fs::path& mod_path) {
  pugi::xml_document document;
  auto parsed = document.load_file(mod_path.c_str());
  if (!parsed) {
    throw std::runtime_error(mod_path.string() + " could not be read: " + parsed.description());
  }
  pugi::xml_node ui_mod = document.find_node([](const pugi::xml_node& node) {
    return node.type() == pugi::node_element && local_name(node.name()) == "UiMod";
  });
  if (!ui_mod) throw std::runtime_error(mod_path.string() + " declares no UiMod");
  ModuleDescription description;
  description.name = ui_mod.attribute("name").as_string();
  description.version = ui_mod.attribute("version").as_string();
  std::vector<pugi::xml_node> pending(ui_mod.begin(), ui_mod.end());
  std::vector<pugi::xml_node> nodes;
  while (!pending.empty()) {  // document order, depth first
    pugi::xml_node node = pending.front();
    pending.erase(pending.begin());
    if (node.type() != pugi::node_element) continue;
    nodes.push_back(node);
    // Putting the children at the front, ahead of the node's remaining siblings, is what makes the
    // walk depth first. Appending them would visit level by level and change the load order.
    pending.insert(pending.begin(), node.begin(), node.end());
  }
  for (const pugi::xml_node& node : nodes) {
    std::string tag = local_name(node.name());
    std::string parent = local_name(node.parent().name());
    if (tag == "File") {
      auto path = safe_relative_path(node.attribute("name").as_string());
      if (!path) {
        throw std::runtime_error(mod_path.string() + " names an unsafe file path: " +
                                 node.attribute("name").as_string());
      }
      description.files.push_back(*path);
    } else if (tag == "SavedVariable") {
      description.saved_variables.push_back(node.attribute("name").as_string());
    } else if (tag == "CallFunction") {
      std::string function = node.attribute("name").as_string();
      // The same CallFunction tag serves all three lifecycle lists, so the enclosing element
      // decides. Under any other parent the call is ignored.
      if (parent == "OnInitialize") description.on_initialize.push_back(function);
      if (parent == "OnUpdate") description.on_update.push_back(function);
      if (parent == "OnShutdown") description.on_shutdown.push_back(function);
    }
  }
  return description;
}

const std::string& default_scenario_text() {
  static const std::string text = embedded::DEFAULT_SCENARIO;
  return text;
}

namespace {

// ----- wide strings -----------------------------------------------------------------------

// A wide string is a userdata holding the text as UTF-8: length first, then the bytes.
void push_wide(lua_State* L, std::string_view text) {
  std::size_t size = text.size();
  auto* block = static_cast<char*>(lua_newuserdata(L, sizeof(std::size_t) + size));
  std::memcpy(block, &size, sizeof size);
  if (size != 0) std::memcpy(block + sizeof size, text.data(), size);
  luaL_getmetatable(L, WIDE_METATABLE);
  lua_setmetatable(L, -2);
}

// Recognizes a wide string by the identity of its metatable, so other userdata gives nothing. The
// stack is left as it was found. The view points into Lua's memory and is good only while the
// value stays reachable, for instance as an argument on the stack.
std::optional<std::string_view> wide_at(lua_State* L, int index) {
  void* block = lua_touserdata(L, index);
  if (block == nullptr || !lua_getmetatable(L, index)) return std::nullopt;
  luaL_getmetatable(L, WIDE_METATABLE);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  if (!same) return std::nullopt;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  return std::string_view(static_cast<const char*>(block) + sizeof size, size);
}

std::string_view check_wide(lua_State* L, int index) {
  auto text = wide_at(L, index);
  // luaL_argerror does not return, so the dereference below is reached only with a value.
  if (!text) luaL_argerror(L, index, "wide string expected");
  return *text;
}

int wide_tostring(lua_State* L) {
  auto text = check_wide(L, 1);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

// w .. w and w .. number work as in the client; a Lua string must be converted first.
int wide_concat(lua_State* L) {
  // Both operands are checked before any std::string exists, because the error would skip its
  // destructor.
  for (int i = 1; i <= 2; ++i) {
    if (!wide_at(L, i) && lua_type(L, i) != LUA_TNUMBER) {
      return luaL_error(L, "attempt to concatenate a %s with a wide string", luaL_typename(L, i));
    }
  }
  {
    // The block ends the string's life before control goes back to Lua. A number is added in Lua's
    // own text form, so a wide "a" joined with 5 gives a wide "a5".
    std::string out;
    for (int i = 1; i <= 2; ++i) {
      if (auto text = wide_at(L, i)) {
        out += *text;
      } else {
        out += lua_tostring(L, i);
      }
    }
    push_wide(L, out);
  }
  return 1;
}

// Without this, two wide strings with equal text would compare as different objects. Lua does not
// call it for a wide string against a plain string; that comparison is simply false.
int wide_eq(lua_State* L) {
  auto a = wide_at(L, 1);
  auto b = wide_at(L, 2);
  lua_pushboolean(L, a && b && *a == *b);
  return 1;
}

int wide_lt(lua_State* L) {
  // Comparing UTF-8 byte by byte gives code point order, with no regard to language or letter
  // case.
  lua_pushboolean(L, check_wide(L, 1) < check_wide(L, 2));
  return 1;
}

int wide_le(lua_State* L) {
  lua_pushboolean(L, check_wide(L, 1) <= check_wide(L, 2));
  return 1;
}

int wide_len(lua_State* L) {
  // The length is taken from the decoded text, so it can be smaller than the number of bytes
  // stored.
  lua_pushinteger(
      L, static_cast<lua_Integer>(unicode::length(unicode::decode_utf8(check_wide(L, 1)))));
  return 1;
}

int lua_wide(lua_State* L) {
  std::size_t size = 0;
  const char* text = luaL_checklstring(L, 1, &size);
  push_wide(L, std::string_view(text, size));
  return 1;
}

// A value that is already wide is returned as the same object, not copied. Strings, numbers and
// booleans are converted, and other values, nil included, raise an argument error.
int lua_towstring(lua_State* L) {
  if (wide_at(L, 1)) {
    lua_settop(L, 1);
    return 1;
  }
  switch (lua_type(L, 1)) {
    case LUA_TSTRING:
    case LUA_TNUMBER: {
      std::size_t size = 0;
      const char* text = lua_tolstring(L, 1, &size);
      push_wide(L, std::string_view(text, size));
      return 1;
    }
    case LUA_TBOOLEAN:
      push_wide(L, lua_toboolean(L, 1) ? "true" : "false");
      return 1;
    default:
      return luaL_argerror(L, 1, "cannot make a wide string of this value");
  }
}

int lua_wstring_to_string(lua_State* L) {
  auto text = check_wide(L, 1);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int lua_string_to_wstring(lua_State* L) {
  // lua_wide would accept a number and convert it, so the stricter type check has to come first.
  if (lua_type(L, 1) != LUA_TSTRING) return luaL_argerror(L, 1, "string expected");
  return lua_wide(L);
}

// type() as the client answers it: "wstring" for wide strings.
int lua_type_of(lua_State* L) {
  luaL_checkany(L, 1);
  if (wide_at(L, 1)) {
    lua_pushliteral(L, "wstring");
  } else {
    lua_pushstring(L, luaL_typename(L, 1));
  }
  return 1;
}

// Sets the table that Lua searches for methods called on a wide string, as in w:name(). It changes
// the shared metatable, so wide strings made earlier get the methods too.
int set_wide_methods(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_getmetatable(L, WIDE_METATABLE);
  lua_pushvalue(L, 1);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  return 0;
}

// Must run after the base library is opened, since opening it afterwards would put the standard
// type function back over the one registered here.
void install_wide(lua_State* L) {
  luaL_newmetatable(L, WIDE_METATABLE);
  const luaL_Reg methods[] = {{"__tostring", wide_tostring},
                              {"__concat", wide_concat},
                              {"__eq", wide_eq},
                              {"__lt", wide_lt},
                              {"__le", wide_le},
                              {"__len", wide_len},
                              {nullptr, nullptr}};
  luaL_register(L, nullptr, methods);
  lua_pop(L, 1);
  lua_register(L, "L", lua_wide);
  lua_register(L, "towstring", lua_towstring);
  lua_register(L, "WStringToString", lua_wstring_to_string);
  lua_register(L, "StringToWString", lua_string_to_wstring);
  lua_register(L, "type", lua_type_of);
}

// ----- JSON to Lua ------------------------------------------------------------------------

void push_json(lua_State* L, const bj::value& value, int depth = 0) {
  // The root has depth 0, so values down to depth 64 are converted and deeper ones become nil,
  // which bounds the recursion.
  if (depth > MAX_JSON_TO_LUA_DEPTH) {
    lua_pushnil(L);
    return;
  }
  lua_checkstack(L, 4);
  switch (value.kind()) {
    case bj::kind::null:
      lua_pushnil(L);
      break;
    case bj::kind::bool_:
      lua_pushboolean(L, value.get_bool());
      break;
    case bj::kind::int64:
      lua_pushnumber(L, static_cast<lua_Number>(value.get_int64()));
      break;
    case bj::kind::uint64:
      lua_pushnumber(L, static_cast<lua_Number>(value.get_uint64()));
      break;
    case bj::kind::double_:
      lua_pushnumber(L, value.get_double());
      break;
    case bj::kind::string:
      lua_pushlstring(L, value.get_string().data(), value.get_string().size());
      break;
    case bj::kind::array: {
      const auto& array = value.get_array();
      lua_createtable(L, static_cast<int>(array.size()), 0);
      int index = 1;
      for (const auto& element : array) {
        // The recursive call leaves the element on top, and rawseti pops it into the table below.
        // Counting from 1 follows Lua's convention.
        push_json(L, element, depth + 1);
        lua_rawseti(L, -2, index++);
      }
      break;
    }
    case bj::kind::object: {
      const auto& object = value.get_object();
      lua_createtable(L, 0, static_cast<int>(object.size()));
      for (const auto& member : object) {
        lua_pushlstring(L, member.key().data(), member.key().size());
        push_json(L, member.value(), depth + 1);
        lua_rawset(L, -3);
      }
      break;
    }
  }
}

// ----- the session ------------------------------------------------------------------------

class Session {
 public:
  // Options are copied, but the scenario is held by reference and must outlive the session,
  // because a reload reads it again.
  Session(const Options& options, const bj::object& scenario)
      : options_(options), scenario_(scenario) {
    start_wall_ =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    addon_dir_ = resources::resource_path("addon/Velbrook");
    module_ = read_module_description(addon_dir_ / "Velbrook.mod");
    if (module_.name != "Velbrook")
      throw std::runtime_error("the addon's .mod does not declare Velbrook");
    // Opening a file for append does not create missing folders, so they are made before the addon
    // can write.
    fs::create_directories(options_.game_root / "logs");
    fs::create_directories(options_.game_root / "Interface" / "AddOns" / "Velbrook");
  }

  // Covers an exception that leaves run partway. After a normal run the state is already closed
  // and this does nothing.
  ~Session() { close_state(); }

  // Plays the session from login to its ending. Time is counted in frames of 0.1 seconds: 2
  // seconds make 20 frames, and a reload at 1.5 comes just before frame 15 runs. Without a reload
  // time the value -1 matches no frame, as counting starts at 1.
  SessionResult run() {
    const long frames = std::lround(options_.seconds / FRAME_SECONDS);
    const long reload_frame =
        options_.reload_at ? std::lround(*options_.reload_at / FRAME_SECONDS) : -1;
    auto steady_start = std::chrono::steady_clock::now();
    load_ui(false);
    for (long frame = 1; frame <= frames; ++frame) {
      // Multiplying the frame number, rather than adding 0.1 each time, keeps rounding errors from
      // building up.
      game_time_ = frame * FRAME_SECONDS;
      if (options_.realtime) {
        // Sleeps until an absolute time, so a slow frame or load is made up by shorter waits
        // afterwards instead of delaying the rest.
        std::this_thread::sleep_until(steady_start + std::chrono::duration<double>(game_time_));
      }
      if (frame == reload_frame) {
        unload_ui();
        load_ui(true);
      }
      run_frame();
    }
    // The windows live in the Lua state, and both endings close it, so their texts must be taken
    // first.
    result_.window = window_texts();
    if (options_.ending == Ending::quit) {
      unload_ui();
    } else {
      close_state();  // a crash: the UI never shuts down
    }
    return result_;
  }

 private:
  // Natives reach the session through an upvalue.
  static Session& self(lua_State* L) {
    return *static_cast<Session*>(lua_touserdata(L, lua_upvalueindex(1)));
  }

  // Expects the table that receives the function on top of the stack, and leaves it there.
  void register_native(const char* name, lua_CFunction fn) {
    lua_pushlightuserdata(L_, this);
    lua_pushcclosure(L_, fn, 1);
    lua_setfield(L_, -2, name);
  }

  void report_error(std::string_view message) {
    ++result_.lua_errors;
    std::cerr << "velbrook-game-session: lua error: " << message << std::endl;
  }

  // The game-folder path of a relative path argument, or nothing (with the refusal message
  // pushed) when it would leave the game folder. Callers raise only once their own C++ objects
  // are gone, since a Lua error unwinds without destructors.
  std::optional<fs::path> checked_path(lua_State* L, const char* text) {
    auto safe = safe_relative_path(text);
    if (!safe) {
      lua_pushfstring(L, "path outside the game folder refused: %s", text);
      return std::nullopt;
    }
    return options_.game_root / *safe;
  }

  // Simulated time: the start, cut to whole seconds, plus the game clock. Log stamps therefore
  // advance by game seconds even when the run takes a moment.
  time::SystemTime wall_now() const {
    return start_wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::duration<double>(game_time_));
  }

  std::string local_now() const { return time::local_text(wall_now()); }

  // One TextLog entry appended to its file as the client saves it.
  void append_entry(const fs::path& path, std::string_view text) {
    std::error_code ignored;
    // A missing or empty file first gets the byte order mark FF FE. An existing log is continued
    // without a second mark.
    bool fresh = !fs::exists(path, ignored) || fs::file_size(path, ignored) == 0;
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) throw std::runtime_error("cannot open " + path.string());
    if (fresh) out.write("\xFF\xFE", 2);
    std::string bytes = utf16le(textlog_prefix(local_now()));
    bytes += utf16le(text);
    bytes += utf16le("\r\n");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    // Counted only after the flush succeeded; a failed write has already thrown.
    ++result_.records_written;
  }

  // Arguments are checked before any C++ object exists. Exceptions are caught here so that none
  // travels through Lua's frames, and both ways of failing leave their message on top of the
  // stack, where lua_error expects it.
  static int native_log_append(lua_State* L) {
    const char* relative = luaL_checkstring(L, 1);
    std::size_t size = 0;
    const char* text = luaL_checklstring(L, 2, &size);
    bool failed = false;
    {
      Session& s = self(L);
      auto path = s.checked_path(L, relative);
      if (!path) {
        failed = true;
      } else {
        try {
          s.append_entry(*path, std::string_view(text, size));
        } catch (const std::exception& error) {
          lua_pushstring(L, error.what());
          failed = true;
        }
      }
    }
    // Raised outside the block so that the path object has been destroyed by then.
    if (failed) return lua_error(L);
    return 0;
  }

  static int native_check_path(lua_State* L) {
    const char* relative = luaL_checkstring(L, 1);
    bool refused = !self(L).checked_path(L, relative).has_value();
    if (refused) return lua_error(L);
    return 0;
  }

  // Only a refused path raises an error. A missing file, or one above 1048576 bytes, returns no
  // value, which Lua code sees as nil when it assigns the result.
  static int native_read_file(lua_State* L) {
    const char* relative = luaL_checkstring(L, 1);
    bool refused = false;
    int results = 0;
    {
      auto path = self(L).checked_path(L, relative);
      std::error_code error;
      if (!path) {
        refused = true;
      } else if (fs::is_regular_file(*path, error)) {
        auto size = fs::file_size(*path, error);
        if (!error && size <= MAX_READ_BYTES) {
          std::ifstream in(*path, std::ios::binary);
          std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          lua_pushlstring(L, bytes.data(), bytes.size());
          results = 1;
        }
      }
    }
    if (refused) return lua_error(L);
    return results;
  }

  static int native_now_epoch(lua_State* L) {
    auto since = self(L).wall_now().time_since_epoch();
    lua_pushnumber(L, std::chrono::duration<double>(since).count());
    return 1;
  }

  static int native_game_time(lua_State* L) {
    lua_pushnumber(L, self(L).game_time_);
    return 1;
  }

  static int native_seconds_of_day(lua_State* L) {
    std::string text = self(L).local_now();  // YYYY-MM-DD HH:MM:SS
    int hours = std::stoi(text.substr(11, 2));
    int minutes = std::stoi(text.substr(14, 2));
    int seconds = std::stoi(text.substr(17, 2));
    // For 01:02:03 this gives 3600 + 120 + 3 = 3723.
    lua_pushnumber(L, hours * 3600 + minutes * 60 + seconds);
    return 1;
  }

  static int native_date_parts(lua_State* L) {
    std::string text = self(L).local_now();
    lua_pushnumber(L, std::stoi(text.substr(0, 4)));
    lua_pushnumber(L, std::stoi(text.substr(5, 2)));
    lua_pushnumber(L, std::stoi(text.substr(8, 2)));
    return 3;
  }

  // Counts and prints the error without raising one, so the Lua caller carries on.
  static int native_report_error(lua_State* L) {
    self(L).report_error(luaL_checkstring(L, 1));
    return 0;
  }

  // Message handler for pcall: the error with a traceback.
  static int traceback(lua_State* L) {
    const char* message = lua_tostring(L, 1);
    // The debug global is gone once open_state has finished, so the function comes from the copy
    // kept in the harness table.
    lua_getglobal(L, HARNESS_GLOBAL);
    lua_getfield(L, -1, "traceback");
    lua_pushstring(L, message ? message : "(error object is not a string)");
    // Level 1 would be this handler itself, so the trace begins one level above it.
    lua_pushinteger(L, 2);
    lua_call(L, 2, 1);
    return 1;
  }

  // Calls the function on the stack (below nargs arguments) and reports an error it raises.
  bool protected_call(int nargs, int nresults, std::string_view what) {
    // The index of the function itself: with it and two arguments on an otherwise empty stack, top
    // is 3 and base is 1. The handler goes in at that index, moving the function up, and is
    // removed again after the call.
    int base = lua_gettop(L_) - nargs;
    lua_pushcfunction(L_, traceback);
    lua_insert(L_, base);
    int status = lua_pcall(L_, nargs, nresults, base);
    lua_remove(L_, base);
    if (status != 0) {
      std::string message = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "unknown error";
      lua_pop(L_, 1);
      report_error(std::string(what) + ": " + message);
      return false;
    }
    return true;
  }

  void push_harness_function(const char* name) {
    lua_getglobal(L_, HARNESS_GLOBAL);
    lua_getfield(L_, -1, name);
    lua_remove(L_, -2);
  }

  void harness_call(const char* name, std::string_view argument) {
    push_harness_function(name);
    lua_pushlstring(L_, argument.data(), argument.size());
    protected_call(1, 0, name);
  }

  void run_chunk(const std::string& source, const std::string& chunk_name) {
    // The leading @ tells Lua that the name is a file name, so messages start with the file and
    // line. A chunk that does not compile is reported and skipped, and later files still load.
    if (luaL_loadbuffer(L_, source.data(), source.size(), ("@" + chunk_name).c_str()) != 0) {
      std::string message = lua_tostring(L_, -1);
      lua_pop(L_, 1);
      report_error(message);
      return;
    }
    protected_call(0, 0, chunk_name);
  }

  void open_libraries() {
    // The io, os and package libraries are left out. The debug library is opened because
    // open_state takes its traceback function before hiding the rest.
    const luaL_Reg libraries[] = {{"", luaopen_base},
                                  {LUA_TABLIBNAME, luaopen_table},
                                  {LUA_STRLIBNAME, luaopen_string},
                                  {LUA_MATHLIBNAME, luaopen_math},
                                  {LUA_DBLIBNAME, luaopen_debug}};
    for (const auto& library : libraries) {
      lua_pushcfunction(L_, library.func);
      lua_pushstring(L_, library.name);
      lua_call(L_, 1, 0);
    }
    // The client's UI has no file or process access; nor does the addon here.
    for (const char* name : {"dofile", "loadfile", "require", "module", "print"}) {
      lua_pushnil(L_);
      lua_setglobal(L_, name);
    }
  }

  // Builds a new state in a fixed order: the libraries, the wide strings that replace the global
  // type, the harness table with its natives, and last the stub, which is run when the table is
  // already in place.
  void open_state() {
    L_ = luaL_newstate();
    if (L_ == nullptr) throw std::runtime_error("cannot create a Lua state");
    open_libraries();
    install_wide(L_);
    lua_newtable(L_);
    register_native("log_append", native_log_append);
    register_native("check_path", native_check_path);
    register_native("read_file", native_read_file);
    register_native("now_epoch", native_now_epoch);
    register_native("game_time", native_game_time);
    register_native("seconds_of_day", native_seconds_of_day);
    register_native("date_parts", native_date_parts);
    register_native("report_error", native_report_error);
    lua_pushcfunction(L_, set_wide_methods);
    lua_setfield(L_, -2, "set_wide_methods");
    lua_pushcfunction(L_, lua_wide);
    lua_setfield(L_, -2, "wide");
    // Moves debug.traceback into the harness table; the debug global is cleared below, before the
    // stub or any addon code runs.
    lua_getglobal(L_, "debug");
    lua_getfield(L_, -1, "traceback");
    lua_remove(L_, -2);
    lua_setfield(L_, -2, "traceback");
    lua_setglobal(L_, HARNESS_GLOBAL);
    lua_pushnil(L_);
    lua_setglobal(L_, "debug");
    run_chunk(embedded::UI_STUB, "ui_stub.lua");
  }

  void close_state() {
    if (L_ != nullptr) {
      lua_close(L_);
      // Clearing the pointer makes a second call harmless, as happens when the destructor follows
      // a finished run.
      L_ = nullptr;
    }
  }

  // Callers pass paths that went through safe_relative_path, either in the .mod or in a script
  // element.
  std::string read_addon_file(const std::string& relative) {
    return files::read_bytes((addon_dir_ / relative).string());
  }

  void define_windows(const pugi::xml_node& windows_node, const std::string& parent_name) {
    int index = 1;
    for (pugi::xml_node node : windows_node.children()) {
      if (node.type() != pugi::node_element || !node.attribute("name")) continue;
      push_window(node, parent_name);
      // Expects the list table below the window just pushed. The index moves on only for named
      // elements, so skipped nodes leave no holes in the list.
      lua_rawseti(L_, -2, index++);
    }
  }

  // A window definition as the stub takes it: name ($parent resolved), handlers, children.
  void push_window(const pugi::xml_node& node, const std::string& parent_name) {
    std::string name = node.attribute("name").as_string();
    // The prefix is 7 characters long: "$parentTitle" inside "Main" becomes "MainTitle". Children
    // receive the resolved name, so "$parentText" one level down becomes "MainTitleText".
    if (name.rfind("$parent", 0) == 0) name = parent_name + name.substr(7);
    lua_newtable(L_);
    lua_pushstring(L_, name.c_str());
    lua_setfield(L_, -2, "name");
    lua_newtable(L_);
    for (pugi::xml_node handler : node.child("EventHandlers").children("EventHandler")) {
      lua_pushstring(L_, handler.attribute("function").as_string());
      // The table maps an event to the name of its function, so a repeated event keeps the last
      // one given.
      lua_setfield(L_, -2, handler.attribute("event").as_string());
    }
    lua_setfield(L_, -2, "handlers");
    lua_newtable(L_);
    if (pugi::xml_node children = node.child("Windows")) define_windows(children, name);
    lua_setfield(L_, -2, "children");
  }

  // Runs the scripts first, then defines the windows, so that functions named by handlers can
  // already exist. Unlike a bad .mod, XML that does not parse is reported as an error and skipped.
  void load_xml(const std::string& relative) {
    pugi::xml_document document;
    std::string source = read_addon_file(relative);
    auto parsed = document.load_buffer(source.data(), source.size());
    if (!parsed) {
      report_error(relative + ": " + parsed.description());
      return;
    }
    pugi::xml_node root = document.child("Interface");
    for (pugi::xml_node script : root.child("Scripts").children("Script")) {
      auto path = safe_relative_path(script.attribute("file").as_string());
      if (!path) {
        report_error(relative + " names an unsafe script path");
        continue;
      }
      run_chunk(read_addon_file(*path), *path);
    }
    for (pugi::xml_node window : root.child("Windows").children()) {
      if (window.type() != pugi::node_element || !window.attribute("name")) continue;
      push_harness_function("define_window");
      push_window(window, "");
      protected_call(1, 0, "define_window");
    }
  }

  // Text kept from an earlier unload comes first. The scenario's seeds apply only at the first
  // load; on a reload, a variable with no saved text stays as the addon's files left it. Saved
  // text and seeded values go to different stub functions, because a seed is pushed as a ready Lua
  // value.
  void restore_saved_variables(bool reload) {
    for (const auto& name : module_.saved_variables) {
      auto saved = saved_variables_.find(name);
      if (saved != saved_variables_.end()) {
        push_harness_function("restore_variable");
        lua_pushstring(L_, name.c_str());
        lua_pushstring(L_, saved->second.c_str());
        protected_call(2, 0, "restore_variable");
      } else if (!reload) {
        // First login: the scenario may seed the player's saved switches.
        const bj::value* seeded = nullptr;
        if (auto* variables = scenario_.if_contains("saved_variables");
            variables && variables->is_object()) {
          seeded = variables->get_object().if_contains(name);
        }
        if (seeded != nullptr) {
          push_harness_function("assign_variable");
          lua_pushstring(L_, name.c_str());
          push_json(L_, *seeded);
          protected_call(2, 0, "assign_variable");
        }
      }
    }
  }

  // Hands the stub the declared names and takes back a list of name and text pairs. They are
  // stored in C++ because the Lua state is about to be closed.
  void save_variables() {
    push_harness_function("save_variables");
    lua_newtable(L_);
    for (std::size_t i = 0; i < module_.saved_variables.size(); ++i) {
      lua_pushstring(L_, module_.saved_variables[i].c_str());
      lua_rawseti(L_, -2, static_cast<int>(i + 1));
    }
    if (!protected_call(1, 1, "save_variables")) return;
    int count = static_cast<int>(lua_objlen(L_, -1));
    for (int i = 1; i <= count; ++i) {
      lua_rawgeti(L_, -1, i);
      lua_getfield(L_, -1, "name");
      lua_getfield(L_, -2, "text");
      // The text is on top, the name below it and the entry below that, hence the three pops
      // afterwards. Entries missing either string are passed over.
      if (lua_isstring(L_, -1) && lua_isstring(L_, -2))
        saved_variables_[lua_tostring(L_, -2)] = lua_tostring(L_, -1);
      lua_pop(L_, 3);
    }
    lua_pop(L_, 1);
  }

  void call_functions(const std::vector<std::string>& names) {
    for (const auto& name : names) harness_call("call", name);
  }

  void broadcast(const char* event) { harness_call("broadcast", event); }

  // The order matters. The stub receives the scenario and the time before addon code runs, files
  // follow the .mod order, and saved variables come after the files so that defaults set there do
  // not overwrite them. The initialize functions then see the restored values, and the events go
  // out last.
  void load_ui(bool reload) {
    open_state();
    ++result_.ui_loads;
    push_harness_function("setup");
    push_json(L_, scenario_);
    lua_pushnumber(L_, game_time_);
    protected_call(2, 0, "setup");
    for (const auto& file : module_.files) {
      std::string extension = fs::path(file).extension().string();
      if (extension == ".lua") {
        run_chunk(read_addon_file(file), file);
      } else if (extension == ".xml") {
        load_xml(file);
      }
    }
    restore_saved_variables(reload);
    call_functions(module_.on_initialize);
    broadcast("ALL_MODULES_INITIALIZED");
    broadcast(reload ? "INTERFACE_RELOADED" : "ENTER_WORLD");
    broadcast("LOADING_END");
  }

  // Shutdown functions run while the windows still exist, and variables are saved after them so
  // that their last changes are kept. Closing the state comes last, since all the earlier steps
  // need it.
  void unload_ui() {
    broadcast("PRE_MODULE_SHUTDOWNS");
    call_functions(module_.on_shutdown);
    push_harness_function("destroy_windows");
    protected_call(0, 0, "destroy_windows");
    save_variables();
    close_state();
  }

  // Passes the stub the game time, the frame length and the names of the update functions, in
  // declared order.
  void run_frame() {
    push_harness_function("frame");
    lua_pushnumber(L_, game_time_);
    lua_pushnumber(L_, FRAME_SECONDS);
    lua_newtable(L_);
    for (std::size_t i = 0; i < module_.on_update.size(); ++i) {
      lua_pushstring(L_, module_.on_update[i].c_str());
      lua_rawseti(L_, -2, static_cast<int>(i + 1));
    }
    protected_call(3, 0, "frame");
  }

  bj::object window_texts() {
    bj::object out;
    push_harness_function("window_texts");
    if (!protected_call(0, 1, "window_texts")) return out;
    lua_pushnil(L_);
    while (lua_next(L_, -2) != 0) {
      // Numeric keys are skipped, not converted: lua_tostring would change such a key in place and
      // confuse lua_next.
      if (lua_type(L_, -2) == LUA_TSTRING) {
        lua_getfield(L_, -1, "text");
        lua_getfield(L_, -2, "showing");
        bj::object entry;
        entry["text"] = lua_isstring(L_, -2) ? lua_tostring(L_, -2) : "";
        entry["showing"] = static_cast<bool>(lua_toboolean(L_, -1));
        // With the two fields pushed, showing is at -1, text at -2, the window at -3 and its name
        // at -4. The pops leave just the name, which lua_next needs to find the next entry.
        out[lua_tostring(L_, -4)] = std::move(entry);
        lua_pop(L_, 2);
      }
      lua_pop(L_, 1);
    }
    lua_pop(L_, 1);
    return out;
  }

  Options options_;
  const bj::object& scenario_;
  fs::path addon_dir_;
  ModuleDescription module_;
  lua_State* L_ = nullptr;
  time::SystemTime start_wall_;
  double game_time_ = 0;
  // Survives the closing of a Lua state, which is how values cross a reload, but lasts only as
  // long as this session object.
  std::map<std::string, std::string> saved_variables_;
  SessionResult result_;
};

}  // namespace

SessionResult run_session(const Options& options, const bj::object& scenario) {
  Session session(options, scenario);
  return session.run();
}

}  // namespace velbrook::game_session
