// The live view of a host map: a proxy whose traps read and change the map
// itself. Compiled with -fno-rtti, as the engine's proxy base class is.

#include <string>

#include <js/Conversions.h>
#include <js/Proxy.h>

#include "internal/platform/js/engine.h"

namespace nabix::js::detail {
namespace {

// Only the address matters: it is the identity handed to the proxy base class, so the value is
// never read.
constexpr char kFamily = 0;
constexpr const char* kStale = "host object is no longer available";

// The map key of a property id; false for symbols.
bool KeyOf(JSContext* cx, JS::HandleId id, std::string* key) {
  if (id.isSymbol()) return false;
  JS::RootedValue v(cx);
  if (!JS_IdToValue(cx, id, &v)) return false;
  JSString* s = JS::ToString(cx, v);
  if (!s) return false;
  *key = Utf8(cx, s);
  return true;
}

// Each trap that touches the map first goes through Live, so a view whose scope has ended throws
// instead of reading. Reads convert the map's current value on demand and keep no copy in the
// proxy; set and defineProperty both end in Store. Names the map lacks, and symbols, fall through
// to the prototype in get and has.
class LiveViewHandler final : public ::js::BaseProxyHandler {
 public:
  constexpr LiveViewHandler() : ::js::BaseProxyHandler(&kFamily) {}

  // A live holder, or null with the TypeError pending.
  static ViewHolder* Live(JSContext* cx, JSObject* proxy) {
    auto* holder = static_cast<ViewHolder*>(::js::GetProxyPrivate(proxy).toPrivate());
    if (!holder || !holder->token || !holder->token->alive) {
      ThrowTypeError(cx, kStale);
      return nullptr;
    }
    return holder;
  }

  bool getOwnPropertyDescriptor(
      JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
      JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
    ViewHolder* holder = Live(cx, proxy);
    if (!holder) return false;
    desc.set(mozilla::Nothing());
    std::string key;
    if (!KeyOf(cx, id, &key)) return !JS_IsExceptionPending(cx);
    auto it = holder->map->find(key);
    if (it == holder->map->end()) return true;
    JS::RootedValue v(cx);
    // Passing the holder's own token on makes a nested map a view that ends together with this
    // one.
    if (!ToScript(cx, it->second, holder->token, 0, &v)) return false;
    // With all three attributes set, the property looks like one of a plain object, so enumeration
    // and spreading include it.
    desc.set(mozilla::Some(JS::PropertyDescriptor::Data(
        v, {JS::PropertyAttribute::Configurable, JS::PropertyAttribute::Enumerable,
            JS::PropertyAttribute::Writable})));
    return true;
  }

  bool defineProperty(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                      JS::Handle<JS::PropertyDescriptor> desc,
                      JS::ObjectOpResult& result) const override {
    // Only the value is kept, since a map entry has no room for property attributes.
    JS::RootedValue v(cx, desc.hasValue() ? desc.value() : JS::UndefinedValue());
    return Store(cx, proxy, id, v, result);
  }

  bool ownPropertyKeys(JSContext* cx, JS::HandleObject proxy,
                       JS::MutableHandleIdVector props) const override {
    ViewHolder* holder = Live(cx, proxy);
    if (!holder) return false;
    // Keys come in the map's byte order, not in insertion or numeric order: "10" is listed before
    // "9".
    for (const auto& [key, value] : *holder->map) {
      JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(key.data(), key.size())));
      if (!s) return false;
      JS::RootedId id(cx);
      if (!JS_StringToId(cx, s, &id) || !props.append(id)) return false;
    }
    return true;
  }

  bool delete_(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
               JS::ObjectOpResult& result) const override {
    ViewHolder* holder = Live(cx, proxy);
    if (!holder) return false;
    std::string key;
    // Erasing a missing key changes nothing and still succeeds, as deleting from a plain object
    // does.
    if (KeyOf(cx, id, &key)) holder->map->erase(key);
    if (JS_IsExceptionPending(cx)) return false;
    return result.succeed();
  }

  bool getPrototypeIfOrdinary(JSContext*, JS::HandleObject proxy, bool* is_ordinary,
                              JS::MutableHandleObject protop) const override {
    *is_ordinary = true;
    protop.set(::js::GetStaticPrototype(proxy));
    return true;
  }

  bool preventExtensions(JSContext*, JS::HandleObject, JS::ObjectOpResult& result) const override {
    // The host may add keys at any time, so the view cannot promise a fixed set; Object.freeze on
    // it throws.
    return result.failCantPreventExtensions();
  }

  bool isExtensible(JSContext*, JS::HandleObject, bool* extensible) const override {
    *extensible = true;
    return true;
  }

  bool has(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
    if (!hasOwn(cx, proxy, id, bp)) return false;
    if (*bp) return true;
    JS::RootedObject proto(cx, ::js::GetStaticPrototype(proxy));
    if (!proto) return true;
    return JS_HasPropertyById(cx, proto, id, bp);
  }

  bool hasOwn(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
    ViewHolder* holder = Live(cx, proxy);
    if (!holder) return false;
    *bp = false;
    std::string key;
    if (!KeyOf(cx, id, &key)) return !JS_IsExceptionPending(cx);
    *bp = holder->map->find(key) != holder->map->end();
    return true;
  }

  bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
           JS::MutableHandleValue vp) const override {
    ViewHolder* holder = Live(cx, proxy);
    if (!holder) return false;
    std::string key;
    if (KeyOf(cx, id, &key)) {
      auto it = holder->map->find(key);
      // An entry of the map hides an inherited member of the same name, such as "toString".
      if (it != holder->map->end()) return ToScript(cx, it->second, holder->token, 0, vp);
    } else if (JS_IsExceptionPending(cx)) {
      return false;
    }
    JS::RootedObject proto(cx, ::js::GetStaticPrototype(proxy));
    if (!proto) {
      vp.setUndefined();
      return true;
    }
    // The original receiver goes along, so that an inherited getter runs against the object the
    // script read from.
    return JS_ForwardGetPropertyTo(cx, proto, id, receiver, vp);
  }

  bool set(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v,
           JS::HandleValue, JS::ObjectOpResult& result) const override {
    // Setters on the prototype are not looked up: the write goes straight to the map.
    return Store(cx, proxy, id, v, result);
  }

  bool getOwnEnumerablePropertyKeys(JSContext* cx, JS::HandleObject proxy,
                                    JS::MutableHandleIdVector props) const override {
    // Every key is enumerable, so the full list serves without building a descriptor for each.
    return ownPropertyKeys(cx, proxy, props);
  }

  const char* className(JSContext*, JS::HandleObject) const override { return "Object"; }

  // Keeps finalize off the engine's helper threads, because dropping the holder may destroy the
  // map and its contents.
  bool finalizeInBackground(const JS::Value&) const override { return false; }

  void finalize(JS::GCContext*, JSObject* proxy) const override {
    delete static_cast<ViewHolder*>(::js::GetProxyPrivate(proxy).toPrivate());
  }

 private:
  static bool Store(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v,
                    JS::ObjectOpResult& result) {
    ViewHolder* holder = Live(cx, proxy);
    if (!holder) return false;
    std::string key;
    if (!KeyOf(cx, id, &key)) {
      if (JS_IsExceptionPending(cx)) return false;
      return result.succeed();  // symbol keys have no place in the map
    }
    HostValue converted;
    // Conversion may run script getters that change this same map, so no iterator is held across
    // it; the entry is looked up only afterwards.
    if (!ToHost(cx, v, &converted)) return false;
    // Maps are reference-counted, so one that contained itself would never be freed. For example,
    // view.self = view is refused here, before the map is touched.
    if (Reaches(converted, holder->map.get())) {
      return ThrowTypeError(cx, "cannot store a host object inside itself");
    }
    (*holder->map)[key] = std::move(converted);
    return result.succeed();
  }
};

// Proxies keep a pointer to this one instance, and AsLiveView recognises views by its address.
const LiveViewHandler kHandler;

}  // namespace

// The proxy owns the holder once it exists, and finalize frees it; if creation fails, no finalizer
// will run, so it is deleted here. The holder's share of the token lets a view that outlives its
// scope still read that the scope is gone.
JSObject* NewLiveView(JSContext* cx, MapPtr map, std::shared_ptr<ScopeToken> token) {
  auto* holder = new ViewHolder{std::move(map), std::move(token)};
  JS::RootedValue priv(cx, JS::PrivateValue(holder));
  JS::RootedObject proto(cx, JS::GetRealmObjectPrototype(cx));
  JSObject* obj = ::js::NewProxyObject(cx, &kHandler, priv, proto);
  if (!obj) delete holder;
  return obj;
}

ViewHolder* AsLiveView(JSObject* obj) {
  // The handler may only be read from a proxy, hence the order of these tests. A stale view also
  // yields its holder, so the caller has to check token->alive itself; the holder stays owned by
  // the view.
  if (!obj || !::js::IsProxy(obj) || ::js::GetProxyHandler(obj) != &kHandler) return nullptr;
  return static_cast<ViewHolder*>(::js::GetProxyPrivate(obj).toPrivate());
}

}  // namespace nabix::js::detail
