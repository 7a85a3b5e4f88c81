// The web view: the asset scheme, navigation confined to it, and the bridge that carries
// the page's calls to the program's commands and the shell's facilities.
#include <fmt/format.h>
#include <libsoup/soup.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/folders.hpp"
#include "shell/facility_calls.hpp"
#include "shell/gtk_shell.hpp"

namespace calvenmoor::shell {
namespace {

// Injected before the page's own scripts: invoke, listen, unlisten and emit, all answering
// promises; native events arrive through __dispatch. The calls without arguments that one
// task makes (the page's polled reads) go in one message, each other call in one of its own;
// the reply is the JSON text of the outcomes (page_calls.hpp), parsed here: one string crosses
// to the web process, where an object would be built on the native side and copied across
// member by member. The last reply of each call without arguments is held here, frozen, and
// is the answer again when the native side finds the new one the same.
constexpr const char* kBridgeScript = R"JS((() => {
  const handlers = new Map();
  let nextId = 1;
  const held = new Map();
  let queued = [];
  const freeze = (value) => {
    if (value !== null && typeof value === "object") {
      Object.freeze(value);
      for (const member of Object.values(value)) freeze(member);
    }
    return value;
  };
  const settle = ({ call, resolve, reject }, outcome) => {
    if (!outcome || typeof outcome !== "object") return reject("malformed reply");
    if ("error" in outcome) return reject(outcome.error);
    if (outcome.same === true) {
      const kept = held.get(call.cmd);
      return kept ? resolve(kept.value) : reject("malformed reply");
    }
    if ("tag" in outcome) held.set(call.cmd, { tag: outcome.tag, value: freeze(outcome.ok) });
    resolve(outcome.ok);
  };
  const post = (entries) =>
    window.webkit.messageHandlers.calvenmoor.postMessage(JSON.stringify(entries.map((entry) => entry.call))).then(
      (text) => {
        let outcomes = [];
        try { outcomes = JSON.parse(text); } catch { outcomes = []; }
        entries.forEach((entry, i) => settle(entry, Array.isArray(outcomes) ? outcomes[i] : undefined));
      },
      (e) => {
        const error = (e && typeof e.message === "string") ? e.message : e;
        for (const entry of entries) entry.reject(error);
      });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const call = { cmd, args: args ?? {} };
    const entry = { call, resolve, reject };
    const polled = typeof call.args === "object" && !Array.isArray(call.args) && Object.keys(call.args).length === 0;
    if (!polled) return post([entry]);
    const kept = held.get(cmd);
    if (kept) call.held = kept.tag;
    queued.push(entry);
    if (queued.length === 1) queueMicrotask(() => post(queued.splice(0)));
  });
  const unlisten = (event, id) => {
    handlers.delete(id);
    return invoke("plugin:event|unlisten", { event, eventId: id });
  };
  const listen = (event, handler) => {
    const id = nextId++;
    handlers.set(id, { event, handler });
    return invoke("plugin:event|listen", { event, handler: id }).then(() => () => unlisten(event, id));
  };
  const emit = (event, payload) => invoke("plugin:event|emit", { event, payload: payload ?? null });
  const __dispatch = (event, payload) => {
    for (const [id, entry] of handlers) if (entry.event === event) entry.handler({ event, id, payload });
  };
  Object.defineProperty(window, "__CALVENMOOR__", {
    value: Object.freeze({ invoke, listen, unlisten, emit, __dispatch }),
  });
})();)JS";

bool own_content(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && std::string_view(uri).starts_with(std::string(kAssetOrigin) + "/");
}

// Ends a scheme request with a plain-text body; text must stay valid after this call, since the
// memory stream points at it without a free function, which holds for the literals passed here.
void finish_with_status(WebKitURISchemeRequest* request, guint status, const char* text) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(text, static_cast<gssize>(strlen(text)), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(strlen(text)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Serves one request of the asset scheme: the file stored under exactly its path, with no
// content-security policy; 404 for any other path.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  // The app pointer was given when the scheme was registered in create_web_context.
  auto* app = static_cast<GtkShellApp*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The table is searched for the request path exactly as given; without an asset table every path
  // answers 404.
  const Asset* asset = app->context().assets ? app->context().assets->find(path ? path : "") : nullptr;
  if (asset == nullptr) return finish_with_status(request, 404, "Not Found");
  // A stored asset that fails to decompress answers 500 rather than 404.
  auto bytes = decompress_asset(*asset);
  if (!bytes) return finish_with_status(request, 500, "Internal Server Error");

  // The decompressed text moves to the heap so the bytes object can point into it without copying;
  // its free function deletes the string when the last reference is dropped.
  auto* heap = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  std::string mime(asset->mime_type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // Allows fetches from the asset origin, the only web origin that on_decide_policy lets a view
  // navigate to.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAssetOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Only the asset scheme may be loaded, so no other page ever reaches the bridge.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // Responses and other decision types are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  // Only navigations in the view itself may go to the asset origin or about:blank; every
  // new-window request is ignored, whatever its target.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (target.starts_with(std::string(kAssetOrigin) + "/") || target == "about:blank")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE marks the decision as handled, so WebKit keeps the use or ignore chosen above.
  return TRUE;
}

// One message of the page: its calls' outcomes, replied once all are answered, on the main thread.
struct PendingMessage {
  // The reply and the JavaScript context are referenced in the constructor and released in the
  // destructor, so the message can outlive the signal handler.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  // Borrowed; its memo turns each result into an outcome.
  GtkShellWindow* window;
  std::vector<PageCall> calls;
  // One slot per call in message order; a slot is filled once, by a parse error or by the call's
  // answer.
  std::vector<std::optional<std::expected<std::string, std::string>>> results;
  // Calls still waiting; finish runs when this reaches zero.
  std::size_t unanswered = 0;

  PendingMessage(WebKitScriptMessageReply* r, JSCContext* context, GtkShellWindow* w)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(context))), window(w) {}
  ~PendingMessage() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  PendingMessage(const PendingMessage&) = delete;
  PendingMessage& operator=(const PendingMessage&) = delete;

  void answer(std::size_t index, std::expected<std::string, std::string> result) {
    // A second answer for the same call is dropped, so the count falls once per call and finish
    // runs once.
    if (results[index]) return;  // answered once
    results[index] = std::move(result);
    if (--unanswered == 0) finish();
  }

  // The memo decides at the moment of sending, so that it holds what the page receives, in order.
  void finish() {
    // Every slot is filled by now: parse errors from the start, the rest through answer.
    std::vector<std::string> outcomes;
    outcomes.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Example: two polled calls whose texts match what the page holds give
      // [{"same":true},{"same":true}].
      outcomes.push_back(window->reply_memo().outcome(calls[i], *results[i]));
    }
    std::string text = page_reply(outcomes);
    // The reply crosses as one JSON string, which the bridge script parses in the page.
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// The message handler's user data: the app and the window the view belongs to.
struct MessageTarget {
  GtkShellApp* app;
  GtkShellWindow* window;
};

// Always returns TRUE, taking over the reply: an unparsable message is answered at once with an
// error, any other one through a PendingMessage.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  char* text = jsc_value_to_string(value);
  // A value with no string form becomes an empty message.
  std::string message = text ? text : "";
  g_free(text);
  auto calls = parse_page_calls(message);
  if (!calls) {
    webkit_script_message_reply_return_error_message(reply, calls.error().c_str());
    return TRUE;
  }
  // Shared so that each call's Reply keeps the message alive until its last answer, from whichever
  // thread that comes.
  auto pending = std::make_shared<PendingMessage>(reply, jsc_value_get_context(value), target->window);
  // Slots are sized first so that a parse error can be stored at its index while calls are
  // appended.
  pending->results.resize(calls->size());
  for (auto& call : *calls) {
    if (call) {
      pending->calls.push_back(std::move(*call));
      ++pending->unanswered;
    } else {
      // calls.size() is this item's index here, since every item appends exactly one entry.
      pending->results[pending->calls.size()] = std::unexpected(call.error());
      // A placeholder keeps indexes aligned; its slot is already filled, so it is never
      // dispatched.
      pending->calls.push_back(PageCall{});
    }
  }
  // A message whose calls all failed to parse is answered at once, since no Reply would ever
  // arrive for it.
  if (pending->unanswered == 0) {
    pending->finish();
    return TRUE;
  }
  for (std::size_t i = 0; i < pending->calls.size(); ++i) {
    if (pending->results[i]) continue;
    Reply answer = [pending, i](std::expected<std::string, std::string> result) {
      // A Reply may be called from any thread, so the answer is posted to the main thread, where
      // the slots and the memo are touched.
      invoke_on_main([pending, i, result = std::move(result)]() mutable { pending->answer(i, std::move(result)); });
    };
    // A call may answer within this loop; finish still waits, because unanswered already counts
    // every dispatched call.
    target->app->handle_page_call(*target->window, pending->calls[i], std::move(answer));
  }
  return TRUE;
}

// Compact JSON text, the form every reply takes.
std::string json_text(const Json& value) { return to_compact_text(value); }

}  // namespace

void prepare_web_engine_environment() {
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", /*overwrite=*/FALSE);
}

// The asset handler receives a pointer to app, so app must outlive the returned context.
WebKitWebContext* create_web_context(GtkShellApp& app) {
  // Storage (localStorage and the rest) persists under the data folder.
  auto base = app_data_dir() / "webview";
  // Example: with a data folder D, storage goes under D/webview/data and the cache under
  // D/webview/cache.
  auto data_dir = (base / "data").string();
  auto cache_dir = (base / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Every calvenmoor: request goes to on_asset_request.
  webkit_web_context_register_uri_scheme(context, kAssetScheme, on_asset_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The scheme counts as secure, and its requests follow CORS, answered with the header set in
  // on_asset_request.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  return context;
}

WebKitWebView* create_web_view(GtkShellApp& app, WebKitWebContext* context, GtkShellWindow& window,
                               const std::string& url) {
  // Each view gets its own content manager carrying the bridge script and the message handler.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Top frame only, at document start, so the bridge exists before any page script runs; subframes
  // get none.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Deleted by the handler's destroy notify when the signal is disconnected, at the latest when
  // the content manager is finalized.
  auto* target = new MessageTarget{&app, &window};  // lives as long as the window
  g_signal_connect_data(
      content, "script-message-with-reply-received::calvenmoor", G_CALLBACK(on_script_message), target,
      [](gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); }, GConnectFlags{});
  // This registration creates window.webkit.messageHandlers.calvenmoor in the page and routes its
  // postMessage, with a reply, to the signal connected above.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "calvenmoor", nullptr);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view took the content manager as a property and keeps its own reference.
  g_object_unref(content);
  if (view == nullptr) return nullptr;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  std::string address = std::string(kAssetOrigin) + "/" + (url.starts_with("/") ? url.substr(1) : url);
  webkit_web_view_load_uri(view, address.c_str());
  return view;
}

void GtkShellApp::handle_page_call(GtkShellWindow& window, const PageCall& call, Reply reply) {
  constexpr std::string_view facility_prefix = "plugin:";
  // Example: "plugin:opener|open_url" reaches call_facility as "opener|open_url"; any other
  // command goes to the program's handler.
  if (call.command.starts_with(facility_prefix)) {
    return call_facility(window, call.command.substr(facility_prefix.size()), call.args, std::move(reply));
  }
  // The invocation lives only during dispatch_command; a handler that answers later has to take
  // the reply out of it.
  Invocation invocation{call.command, call.args, &state_, async_runtime(), std::move(reply)};
  dispatch_command(handler_, invocation);
}

namespace {

// A missing or non-string argument reads as an empty string.
std::string string_arg(const Json& args, const char* key) {
  const std::string* member = string_member(args, key);
  return member ? *member : std::string();
}

// True only for a present boolean true; a string "true" or a number reads as false.
bool bool_arg(const Json& args, const char* key) {
  return args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// Shows the native chooser without waiting; the reply is called from its response signal.
void open_dialog(GtkWindow* parent, const Json& args, Reply reply) {
  bool directory = bool_arg(args, "directory");
  bool multiple = bool_arg(args, "multiple");
  std::string title = string_arg(args, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), parent,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // Start in the home folder: GTK's own start, "Recent", lists no folders and accepts no path.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  // The reply moves to the heap because the signal's user data outlives this call; the handler
  // takes it back into a unique_ptr and frees it after answering.
  auto* held = new Reply(std::move(reply));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
                     // A cancelled or closed dialog answers null.
                     Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       Json paths = Json::array();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* f = files; f != nullptr; f = f->next) {
                         // Each name is copied into the array before GTK's string is freed.
                         paths.push_back(static_cast<char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       // Example: one chosen file answers "/tmp/a.txt" as a string, two answer a
                       // list of both paths, and an accepted dialog with no files answers an empty
                       // list.
                       answer = paths.size() == 1 ? paths[0] : paths;
                     }
                     (*reply)(json_text(answer));
                     // Drops the reference from gtk_file_chooser_native_new once the answer is
                     // sent.
                     g_object_unref(d);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Opens a URI with the desktop's default application; the error is GLib's message, or one naming
// the URI when GLib gives none.
std::expected<void, std::string> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "cannot open " + uri;
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace

void GtkShellApp::call_facility(GtkShellWindow& window, const std::string& key, const Json& args,
                                Reply reply) {
  // The rules decide from the window label, whether the view shows the app's own pages, and the
  // arguments; only a resolved operation reaches the switch.
  auto operation = resolve_facility_call(context_.access_rules, facilities_, key, window.label(),
                                         own_content(window.view()), args);
  if (!operation) return reply(std::unexpected(operation.error()));
  // For operations whose only result is success or failure: answers null or the error text.
  auto answer = [&](std::expected<void, std::string> done) {
    done ? reply(json_text(nullptr)) : reply(std::unexpected(done.error()));
  };
  switch (*operation) {
    case FacilityOperation::app_version:
      return reply(json_text(to_string(context_.product.version)));
    case FacilityOperation::app_name:
      return reply(json_text(context_.product.name));
    case FacilityOperation::app_identifier:
      return reply(json_text(context_.config.identifier));
    case FacilityOperation::shell_version:
      return reply(json_text(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                         webkit_get_micro_version())));
    case FacilityOperation::event_listen:
      // Answers the handler id the page passed; the bridge's listen ignores the value, and events
      // reach the page through __dispatch.
      return reply(json_text(args.value("handler", Json(nullptr))));
    case FacilityOperation::event_unlisten:
      return reply(json_text(nullptr));
    case FacilityOperation::event_emit: {
      // The event reaches only this window's page; event name and payload are inserted as JSON
      // literals into the call.
      std::string script =
          fmt::format("window.__CALVENMOOR__.__dispatch({}, {});", json_text(args.value("event", Json(""))),
                      json_text(args.value("payload", Json(nullptr))));
      // No callback is given, so the answer does not wait for the script to run.
      webkit_web_view_evaluate_javascript(window.view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
      return reply(json_text(nullptr));
    }
    case FacilityOperation::window_title:
      return reply(json_text(gtk_window_get_title(window.gtk_window())));
    case FacilityOperation::window_is_visible:
      return reply(json_text(bool(gtk_widget_get_visible(GTK_WIDGET(window.gtk_window())))));
    case FacilityOperation::dialog_open:
      // The dialog answers through reply later; nothing is sent here.
      return open_dialog(window.gtk_window(), args, std::move(reply));
    case FacilityOperation::opener_open_url:
      return answer(launch_uri(string_arg(args, "url")));
    case FacilityOperation::opener_reveal_item_in_dir: {
      std::filesystem::path path = string_arg(args, "path");
      if (path.empty()) return reply(std::unexpected(std::string("missing path")));
      GFile* folder = g_file_new_for_path(path.parent_path().c_str());
      char* uri = g_file_get_uri(folder);
      auto done = launch_uri(uri);
      g_free(uri);
      g_object_unref(folder);
      return answer(std::move(done));
    }
  }
}

}  // namespace calvenmoor::shell
