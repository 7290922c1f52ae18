// Locations and properties of the control-system framework.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <utility>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "varox/property_info.h"

class EqFct;
class EqData;

// Address of a client request (location and property).
struct EqAdr {
  std::string location;
  std::string property;
  std::string client;  // "user@host" of the requesting client, for change logs
  std::string origin{};  // where the request came from (front end, peer address), when known
};

namespace varox {

// Time stamp of a value; 0 means "empty" (the framework then stamps it now).
struct Timestamp {
  std::int64_t us = 0;  // microseconds since the epoch
  bool empty() const { return us == 0; }
};
using EventId = std::uint64_t;

// The time stamp a value gets: an empty stamp becomes the current time of the
// process clock. Event numbers pass unchanged (0: no event).
Timestamp launder_timestamp(Timestamp ts);
EventId launder_event_id(EventId id);

// "user@host" of the client whose request the calling thread is serving for
// `location` ("unknown" outside a request or when the request names no client).
std::string get_user_and_host(const EqFct& location);
std::string get_location_name(const EqFct& location);

// Marks the calling thread as serving the request `adr` for the scope's lifetime
// (the change log names the request's client). Scopes nest.
class RequestScope {
 public:
  explicit RequestScope(const EqAdr* adr);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  const EqAdr* prev_;
};

enum ArchiveStatus { sts_ok = 0, sts_err = 1, sts_off = 2, sts_warning = 3, sts_ok2 = 4, sts_offline = 6, sts_la10 = 32768 };

// Error raised by a property (the only exception a property throws).
class Error : public std::exception {
 public:
  explicit Error(std::string m) : msg_(std::move(m)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// Requested value of a camera parameter: written by client requests, read and
// written by the camera threads. Race-free for every T.
template <class T>
class Requested {
 public:
  Requested() = default;
  explicit Requested(T v) : v_(v) {}
  operator T() const { return v_.load(); }
  Requested& operator=(T v) {
    v_.store(v);
    return *this;
  }
  T load() const { return v_.load(); }

 private:
  std::atomic<T> v_{};
};

}  // namespace varox

// Property base. A property registers itself with the location given to its
// constructor; its name is the first word of the constructor text, the rest is
// its description (leading blanks removed, trailing blanks kept). The property
// unregisters itself when destroyed; a location that goes first detaches its
// properties, so destruction works in either order. A property that other
// threads may be using through EqFct::with_property() is taken out with
// EqFct::rem_property() before it is deleted (see there).
class D_fct {
 public:
  D_fct(const char* text, EqFct* location);
  virtual ~D_fct();
  D_fct(const D_fct&) = delete;
  D_fct& operator=(const D_fct&) = delete;

  const std::string& name() const { return name_; }
  const std::string& description() const { return descr_; }
  const std::string& text() const { return text_; }  // the constructor text as given
  std::string basename() const { return name_; }
  EqFct* location() const { return loc_; }

  // Client access.
  virtual void get(EqAdr* adr, EqData* in, EqData* out, EqFct* loc);
  virtual void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc);
  virtual void get_publication_data(EqData& d);
  // Read for a multi-location request: the reply is a DATA_MULTI record of the
  // current value (nothing happens past index 3999).
  virtual void get_multi(EqAdr* adr, EqData* in, EqData* out, int* index, const char* location,
                         time_t* time);
  virtual int data_type() const = 0;
  virtual bool writable() const { return true; }
  // Whether the property takes `in` as a client write: read-only properties
  // refuse every write, the others decide by kind of value, bounds and
  // narrowing (check_value). eq_ok, or the error code with the refusal (one
  // sentence naming the property) in *why. Front ends check before set().
  int check_write(const EqData& in, std::string* why) const;
  virtual const char* kind() const = 0;  // "int", "float", "cam_param_int", "string", ...
  // What other layers know of the property: its owner's declaration (an
  // empty one until declared). The declaration lives as long as the program.
  const varox::PropertyInfo& info() const;
  // A new declaration changes the location's properties_generation().
  void set_info(const varox::PropertyInfo* info);

  // Configuration: the value as written to a configuration file, and parsing of
  // a configuration value (false with a message when the text is not valid).
  virtual void write(std::ostream& s) = 0;
  virtual bool read_config(const std::string& text, std::string* error) = 0;
  // Hooks run once the location's configuration is read (before init()).
  virtual void conf_process(EqFct* location, int mode);
  virtual void auto_init() {}
  // The value as the configuration writes it.
  std::string value_text();

  // Subscribers are called by publish() (on the publishing thread). An exception
  // from a subscriber leaves publish().
  using Subscriber = std::function<void(D_fct&)>;
  int subscribe(Subscriber fn);
  void unsubscribe(int id);
  std::uint64_t publish_count() const { return publish_count_.load(); }

  // Change logging and event buffers (0 buffers: no event buffering).
  bool logging() const { return logging_; }
  void set_logging(bool on) { logging_ = on; }
  bool dynamic() const { return dynamic_; }
  void set_dynamic(bool on) { dynamic_ = on; }
  int get_nbuf() const { return nbuf_; }
  void set_nbuf(int n);
  varox::Timestamp timestamp() const;
  varox::EventId event_id() const;

 protected:
  void set_timestamp(varox::Timestamp ts);
  void set_event_id(varox::EventId id);
  void set_stamp(varox::Timestamp ts, varox::EventId id);  // both (each is read on its own)
  // Event buffers: a bounded ring of past values found by event number.
  int get_buf_value(EqData* out, std::int64_t event, std::int64_t seconds, std::int64_t microseconds);
  void set_buf_value(const EqData& data, varox::EventId id, std::int64_t seconds, std::int64_t microseconds);
  void publish();  // tells subscribers that the value changed
  // The kind's part of check_write(); by default every value is taken.
  virtual int check_value(const EqData& in, std::string* why) const;

 private:
  friend class EqFct;
  std::string text_, name_, descr_;
  std::atomic<EqFct*> loc_;
  std::atomic<bool> logging_{false}, dynamic_{false};
  std::atomic<const varox::PropertyInfo*> info_{nullptr};
  std::atomic<int> nbuf_{0};
  mutable std::mutex meta_mx_;
  // Stamp of the value, written for every value stored: no lock.
  std::atomic<std::int64_t> ts_us_{0};
  std::atomic<varox::EventId> id_{0};
  struct Ring;
  Ring* ring_ = nullptr;  // under meta_mx_
  mutable std::mutex sub_mx_;
  std::vector<std::pair<int, Subscriber>> subs_;
  std::atomic<std::size_t> nsubs_{0};  // subs_.size(), read by publish() without the lock
  int next_sub_ = 1;
  std::atomic<std::uint64_t> publish_count_{0};
  // Running EqFct::with_property()/with_properties() calls that use this
  // property; guarded by the pin lock of eq_fct.cpp.
  int pins_ = 0;
};

// Location status word. Bit 3 is the online state.
class D_gen_sts {
 public:
  static constexpr int BitOnline = 3;
  bool online() const { return test_bit(BitOnline); }
  void online(bool on) { change_bit(BitOnline, on ? 1 : 0); }
  bool test_bit(int bit) const { return (word_.load() >> bit) & 1u; }
  void change_bit(int bit, int on);
  unsigned word() const { return word_.load(); }

 private:
  std::atomic<unsigned> word_{0};
};

// Location base: one location of the server, with its property registry.
class EqFct {
 public:
  EqFct();
  virtual ~EqFct();
  EqFct(const EqFct&) = delete;
  EqFct& operator=(const EqFct&) = delete;

  const std::string& name() const { return name_; }
  void set_name(const std::string& n) { name_ = n; }

  virtual int fct_code() = 0;
  virtual void update() = 0;
  virtual void online() = 0;
  virtual void offline() {}
  virtual void init() {}
  virtual void post_init() {}
  virtual void complete() {}
  virtual void clear() {}
  virtual void cancel() {}
  virtual void write(std::ostream& s);  // the location's configuration section

  virtual void set_error(int code, const std::string& text);
  virtual void set_error(int code);
  virtual int get_error() const;
  virtual std::string get_errorstr() const;

  // Property registry (thread-safe). rem_property() detaches the property, so it
  // may then be deleted or outlive the location.
  void add_property(D_fct* p);
  void rem_property(D_fct* p);
  // Raw look-ups: the pointers stay valid only as long as the caller knows the
  // properties live (the location's own member properties while the location
  // does). Properties the location creates and deletes while it runs (e.g. the
  // speed tables of a camera) are reached through with_property() instead.
  D_fct* find_property(const std::string& name) const;
  std::vector<D_fct*> properties() const;  // in registration order

  // ---- property access that is safe against removal ----
  // Runs fn(D_fct&) on the property `name` and returns true, or returns false
  // when the location has no such property. with_properties() runs
  // fn(const std::vector<D_fct*>&) on the properties registered at the call,
  // in registration order. While fn runs, the properties it was given stay
  // alive: rem_property() of one of them returns only once every running call
  // that uses it has ended, so its owner deletes it only then.
  //
  // fn may read, write, find and create properties and nest these calls. It
  // must not call rem_property() or delete a property it uses (the server
  // aborts with a message instead of waiting for itself), and must not wait
  // for a thread that may be in rem_property(). Locations call rem_property()
  // from their own threads, never from within fn.
  //
  // A property created while other threads may use the location is built
  // with a null location and added with add_property() once complete: the
  // constructor of the property base registers it before the parts of the
  // derived kind exist.
  template <class F>
  bool with_property(const std::string& name, F&& fn) const {
    Pinned pins(*this, &name);
    if (pins.list.empty()) return false;
    std::forward<F>(fn)(*pins.list.front());
    return true;
  }
  template <class F>
  void with_properties(F&& fn) const {
    Pinned pins(*this, nullptr);
    std::forward<F>(fn)(static_cast<const std::vector<D_fct*>&>(pins.list));
  }

  // Changes whenever a property is added, removed or given a declaration: a
  // selection of properties taken at one generation stays registered while
  // the generation stays the same.
  std::uint64_t properties_generation() const { return props_gen_.load(); }
  // Changes after a property with a frame-metadata key (see PropertyInfo)
  // stored a value, and after a configuration was applied: what a frame's
  // metadata read of those properties at one generation is still what they
  // hold while the generation stays the same.
  std::uint64_t meta_values_generation() const { return meta_gen_.load(std::memory_order_acquire); }
  void meta_values_changed() { meta_gen_.fetch_add(1, std::memory_order_acq_rel); }
  // Runs fn(subset) with the properties of `subset` pinned (as
  // with_properties() pins them) and returns true, when the registry is still
  // at generation `gen`; otherwise returns false without running fn.
  template <class F>
  bool with_properties_at(std::uint64_t gen, const std::vector<D_fct*>& subset, F&& fn) const {
    Pinned pins(*this, gen, subset);
    if (!pins.current) return false;
    std::forward<F>(fn)(static_cast<const std::vector<D_fct*>&>(pins.list));
    return true;
  }

  D_gen_sts g_sts;

 private:
  friend class D_fct;
  // The properties a with_property()/with_properties() call uses, pinned for
  // the object's lifetime (one property by name, or all of them).
  struct Pinned {
    Pinned(const EqFct& loc, const std::string* name);
    // `subset` when the registry is at generation `gen`, else nothing (current false).
    Pinned(const EqFct& loc, std::uint64_t gen, const std::vector<D_fct*>& subset);
    ~Pinned();
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    std::vector<D_fct*> list;
    bool current = true;
  };
  void add_locked(D_fct* p);     // caller holds the link lock
  bool remove_locked(D_fct* p);  // caller holds the link lock; true when it was registered here
  // Waits until no with_property()/with_properties() call uses `p`.
  static void wait_unpinned(const D_fct* p, const char* who);
  std::string name_;
  mutable std::mutex props_mx_;
  std::vector<D_fct*> props_;
  std::atomic<std::uint64_t> props_gen_{0};  // changed under props_mx_
  std::atomic<std::uint64_t> meta_gen_{0};
  mutable std::mutex err_mx_;
  int err_code_ = 0;
  std::string err_text_;
  // Code 0 with the text "ok" in force: set_error(0), which a camera class
  // calls for every image, then changes nothing and takes no lock.
  std::atomic<bool> err_ok_{false};
};
