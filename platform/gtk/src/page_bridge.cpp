// The page bridge: the application's scheme serving its assets and the raw
// invocation path, the script message handler, and the dispatch of a page
// call to the shell's own commands or the host's.

#include <cstring>

#include "platform/gtk/src/shell_state.h"
#include "platform/src/shell/page_scripts.h"

namespace vorn_platform::gtk {

namespace {

// Content types by extension; anything else is not served.
const char* content_type(std::string_view key) {
  static const std::map<std::string_view, const char*> types = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"json", "application/json"}, {"map", "application/json"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"wasm", "application/wasm"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
      {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
      {"ogg", "audio/ogg"}, {"txt", "text/plain; charset=utf-8"},
  };
  // The extension is what follows the last dot, provided that dot is in the last path segment:
  // "/app.min.js" gives "js", while "/v1.2/readme" has no extension and gives nullptr. The match
  // is case-sensitive, so "PNG" is not found.
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return nullptr;
  const auto found = types.find(key.substr(dot + 1));
  return found == types.end() ? nullptr : found->second;
}

void respond(WebKitURISchemeRequest* request, int status, const char* type, std::string bytes,
             const std::string& policy) {
  // The size is read before the string is moved from. The moved string lives on the heap until
  // WebKit has finished with the bytes, and the GBytes free function deletes it.
  const gsize size = bytes.size();
  auto* held = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(held->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                            held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (type != nullptr) webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of `headers`, so they are not released below, unlike the other
  // objects made here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  char* text = jsc_value_to_json(value, 0);
  // When there is no JSON text, "null" is parsed in its place, so the parser is not handed a null
  // pointer. Such a message carries no name and is refused below.
  auto message = json::parse(text != nullptr ? text : "null");
  g_free(text);
  // The answer may come long after this handler returns, so both the reply and the script context
  // are held until then. The job posted by `answered` drops both references, so each path must
  // call `answered` once: never calling it leaks them, and calling it twice releases them too
  // often.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  auto answered = [reply, js](Answer answer) {
    // An answer can be given on another thread, while WebKit and the script context belong to the
    // main one, so the reply is made from a posted job.
    post([reply, js, answer = std::move(answer)] {
      if (answer) {
        const std::string out = json::dump(*answer);
        // The page receives the result as JSON text in a string, not as a script object.
        JSCValue* v = jsc_value_new_string(js, out.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  if (!message) {
    // The page's value serialises to JSON the reader refuses only for text
    // that is not Unicode, such as a lone surrogate.
    answered(std::unexpected("A page call carries invalid text: " + message.error()));
    return TRUE;
  }
  // The arguments arrive as JSON text inside the JSON message, so they are parsed a second time
  // below. For {"name":"save","args":"{\"n\":1}"} the first pass gives the string {"n":1} and the
  // second gives the object.
  const auto name = json::find_str(*message, "name");
  const auto text_args = message ? json::find_str(*message, "args") : std::nullopt;
  if (!name || !text_args) {
    answered(std::unexpected(std::string("A page call carries no command name or arguments.")));
    return TRUE;
  }
  auto args = json::parse(*text_args);
  if (!args) {
    answered(std::unexpected(args.error()));
    return TRUE;
  }
  handle->shell_.dispatch(*handle, std::string(*name), std::move(*args), {}, std::move(answered));
  return TRUE;
}

}  // namespace

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) { static_cast<GtkShell*>(data)->serve(request); }

WebKitUserContentManager* page_content(const std::vector<std::string>& scripts, GtkWindowHandle& handle) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& script : scripts) {
    // The scripts run in every frame and at document start, before the page's own scripts, so what
    // they define is there when the page first needs it.
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }
  const std::string handler(message_handler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  // The signal detail must equal the registered handler name, or no message arrives. The handle is
  // passed as a bare pointer, so it must outlive this connection.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                   &handle);
  return content;
}

// Gives a plain pointer that does not keep the window alive, for use on the main thread. It is
// nullptr for a view that belongs to no listed window.
GtkWindowHandle* GtkShell::handle_of(WebKitWebView* view) {
  std::lock_guard lock(mutex_);
  for (auto& [label, w] : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

void GtkShell::dispatch(GtkWindowHandle& from, std::string name, json::Value args, std::string body,
                        std::function<void(Answer)> answered) {
  const char* uri = from.view != nullptr ? webkit_web_view_get_uri(from.view) : nullptr;
  Invocation call{std::move(name), std::move(args), from.label(), std::move(body), Resolver(std::move(answered))};
  // The permission check comes before any command is looked at, for the shell's own commands as
  // well as the host's, and for both the script message and the raw path. A view with no address
  // yet is checked with an empty one.
  if (auto allowed = check_call(context_.security.allowed, call.name, call.label, uri != nullptr ? uri : "");
      !allowed) {
    call.resolver.reject(allowed.error());
    return;
  }
  if (is_shell_command(call.name)) {
    GtkWindow* w = GTK_WINDOW(from.window);
    GdkWindow* gdk = gtk_widget_get_window(from.window);
    // A window not yet realised has no GDK window and counts as having no state flags, so it is
    // neither maximised nor in full screen.
    const auto state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
    if (call.name == commands::move_window) {
      GdkDisplay* display = gtk_widget_get_display(from.window);
      // A page call brings no GDK event with it, so the pointer's present position on the screen
      // is asked for, and the drag starts there as if with button 1.
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
      call.resolver.resolve(json::Value());
    } else if (call.name == commands::toggle_zoom) {
      if ((state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
      call.resolver.resolve(json::Value());
    } else if (call.name == commands::in_full_screen) {
      call.resolver.resolve(json::Value((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
    } else {
      call.resolver.reject(unknown_command(call.name));
    }
    return;
  }
  // The host's function returns false for a name it does not know, and the call is then rejected
  // here. When it returns true, answering through the resolver is up to the host.
  if (!hooks().commands || !hooks().commands(call)) call.resolver.reject(unknown_command(call.name));
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const std::string policy = context_.security.content_security_policy;
  // The path is kept encoded while parsing and decoded once below, so "/a%20b.png" gives the key
  // "/a b.png". An escape that cannot be decoded leaves the key empty, which is answered with 404.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr);
  const bool ours = uri != nullptr && g_uri_get_host(uri) != nullptr && app_host == g_uri_get_host(uri);
  std::string key;
  if (uri != nullptr) {
    if (char* decoded = g_uri_unescape_string(g_uri_get_path(uri), nullptr)) {
      key = decoded;
      g_free(decoded);
    }
    g_uri_unref(uri);
  }
  if (!ours || key.empty()) {
    respond(request, 404, "text/plain; charset=utf-8", "Not found", policy);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Only a POST is taken as a call; another method on the same path goes on to the asset lookup.
  // What follows the prefix in the key is the command name.
  if (key.starts_with(raw_invoke_path) && method != nullptr && std::strcmp(method, "POST") == 0) {
    GtkWindowHandle* from = handle_of(webkit_uri_scheme_request_get_web_view(request));
    if (from == nullptr) {
      respond(request, 404, "text/plain; charset=utf-8", "Not found", policy);
      return;
    }
    std::string body;
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
      char chunk[65536];
      gssize n = 0;
      // Reads until the stream gives no more, in pieces of at most 65536 bytes: a body of 70000
      // bytes takes at least two reads. Each piece is appended by its length, so zero bytes in the
      // body are kept.
      while ((n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr)) > 0) {
        body.append(chunk, static_cast<std::size_t>(n));
      }
      g_object_unref(in);
    }
    // The answer may come after this function has returned, so the request is held until the
    // posted job has responded, and released there.
    g_object_ref(request);
    dispatch(*from, key.substr(raw_invoke_path.size()), json::Value::object(), std::move(body),
             [request, policy](Answer answer) {
               post([request, policy, answer = std::move(answer)] {
                 // An error is sent as a JSON string with status 400, so the body is JSON either
                 // way: the error text no such file arrives as "no such file", quotes included.
                 const std::string text = answer ? json::dump(*answer) : json::dump(json::Value(answer.error()));
                 respond(request, answer ? 200 : 400, "application/json", text, policy);
                 g_object_unref(request);
               });
             });
    return;
  }
  const char* type = content_type(key);
  // An unlisted extension skips the lookup, so an asset that exists but has no known content type
  // is also answered with 404.
  auto bytes = type != nullptr && context_.assets ? context_.assets->get(key) : std::nullopt;
  if (!bytes) {
    respond(request, 404, "text/plain; charset=utf-8", "Not found", policy);
    return;
  }
  respond(request, 200, type, std::move(*bytes), policy);
}

}  // namespace vorn_platform::gtk
