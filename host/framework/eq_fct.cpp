#include "varox/eq_fct.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "internal.h"
#include "varox/clock.h"
#include "varox/eq_data.h"
#include "varox/printing.h"
#include "varox/ring.h"

namespace varox {

namespace {
// Set and restored by RequestScope. The pointer is not owned, so the request must outlive the
// scope.
thread_local const EqAdr* current_request = nullptr;

// Serialises linking and unlinking of properties and locations, so that a
// property destroyed while its location is being destroyed never calls into a
// location that is already gone.
// Never destroyed, so that properties with static storage can still unlink at exit.
std::mutex& link_mx() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Guards the pin counts of all properties; waiters for a count to drop to 0
// wait on pin_cv(). Never destroyed, like link_mx().
std::mutex& pin_mx() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::condition_variable& pin_cv() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

// EqFct::with_property()/with_properties() calls running on this thread.
thread_local int property_uses = 0;

}  // namespace

// An empty stamp becomes the current time; others pass through unchanged.
Timestamp launder_timestamp(Timestamp ts) {
  if (ts.empty()) ts.us = clock::now_us();
  return ts;
}

EventId launder_event_id(EventId id) { return id; }

// Answers for the request served by the calling thread, whichever location is passed. Outside a
// request, or when the client text is empty, the result is "unknown".
std::string get_user_and_host(const EqFct&) {
  const EqAdr* adr = current_request;
  if (adr && !adr->client.empty()) return adr->client;
  return "unknown";
}

std::string get_location_name(const EqFct& location) { return location.name(); }

// The varox:: prefix is needed: inside this function the bare name would find the function itself,
// not the thread's pointer.
const EqAdr* detail::current_request() { return varox::current_request; }

// Keeps the previous request so that scopes can nest: leaving an inner scope brings back the outer
// request. Both ends must run on the same thread, since the pointer is per thread.
RequestScope::RequestScope(const EqAdr* adr) : prev_(current_request) { current_request = adr; }
RequestScope::~RequestScope() { current_request = prev_; }

}  // namespace varox

// ---------------------------------------------------------------- D_fct

struct D_fct::Ring {
  struct Entry {
    varox::EventId id;
    std::int64_t seconds, microseconds;
    EqData data;
  };
  explicit Ring(std::size_t n) : entries(n) {}
  varox::Ring<Entry> entries;  // oldest first
};

// Splits the text at the first run of blanks after the name: "  TEMP  Room air" gives the name
// "TEMP" and the description "Room air". Null text counts as empty, and tabs do not separate.
D_fct::D_fct(const char* text, EqFct* location) : text_(text ? text : ""), loc_(location) {
  const std::string& t = text_;
  std::size_t b = t.find_first_not_of(' ');
  // Replacing npos by the length keeps substr() in range, so a blank text gives an empty name
  // instead of an exception.
  if (b == std::string::npos) b = t.size();
  std::size_t e = t.find(' ', b);
  if (e == std::string::npos) e = t.size();
  name_ = t.substr(b, e - b);
  std::size_t d = t.find_first_not_of(' ', e);
  descr_ = d == std::string::npos ? std::string() : t.substr(d);
  if (location) {
    std::lock_guard<std::mutex> lk(varox::link_mx());
    location->add_locked(this);
  }
}

void D_fct::set_info(const varox::PropertyInfo* info) {
  info_.store(info);
  std::lock_guard<std::mutex> lk(varox::link_mx());
  if (EqFct* loc = loc_.load()) {
    std::lock_guard<std::mutex> lp(loc->props_mx_);
    ++loc->props_gen_;
  }
}

const varox::PropertyInfo& D_fct::info() const {
  static const varox::PropertyInfo kUndeclared;
  const varox::PropertyInfo* i = info_.load();
  return i ? *i : kUndeclared;
}

std::vector<std::string_view> varox::declare_properties(EqFct& location,
                                                        std::span<const varox::PropertyDeclaration> table) {
  std::vector<std::string_view> missing;
  for (const varox::PropertyDeclaration& row : table) {
    D_fct* p = location.find_property(std::string(row.name));
    if (p)
      p->set_info(&row.info);
    else
      missing.push_back(row.name);
  }
  return missing;
}

std::string varox::name_with_key(const EqFct& location, std::string_view key) {
  std::string name;
  if (key.empty()) return name;
  location.with_properties([&](const std::vector<D_fct*>& all) {
    for (const D_fct* p : all)
      if (key == p->info().key) {
        name = p->name();
        return;
      }
  });
  return name;
}

D_fct::~D_fct() {
  {
    std::lock_guard<std::mutex> lk(varox::link_mx());
    // The location cannot go away during this call: its destructor takes the same lock and clears
    // loc_ under it.
    if (EqFct* loc = loc_.load()) loc->remove_locked(this);
  }
  bool in_use;
  {
    std::lock_guard<std::mutex> lk(varox::pin_mx());
    in_use = pins_ != 0;
  }
  // Tested before waiting, because wait_unpinned() aborts on a thread that has a use running, even
  // of another property. An unpinned property can therefore be destroyed inside with_property().
  // Being off the list, it gains no new pins.
  if (in_use) {
    // Deleted without rem_property() while a client request reads it: at
    // least the property base stays until the request is done.
    varox::printftostderr("varox", "property %s deleted while in use; take it out with rem_property() first",
                          name_.c_str());
    EqFct::wait_unpinned(this, "~D_fct");
  }
  delete ring_;
}

void D_fct::get(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) get_publication_data(*out);
}

void D_fct::set(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) out->error(not_writable, name_ + ": property is read-only");
}

// Writability is decided first, so a read-only property refuses a write without looking at the
// value. A null why drops the reason but not the code.
int D_fct::check_write(const EqData& in, std::string* why) const {
  if (!writable()) {
    if (why) *why = name_ + " is read-only";
    return not_writable;
  }
  return check_value(in, why);
}

int D_fct::check_value(const EqData&, std::string*) const { return eq_ok; }

// The base has no value to offer and reports no_data; get_multi() and get_buf_value() pass that
// error on.
void D_fct::get_publication_data(EqData& d) {
  d.init();
  d.error(no_data, name_ + ": no data");
}

void D_fct::get_multi(EqAdr*, EqData*, EqData* out, int* index, const char* location, time_t* time) {
  int idx = index ? *index : 0;
  // An index above 3999 or a null out ends the call with nothing written; a null index counts as
  // 0.
  if (idx > 3999 || !out) return;
  EqData d;
  get_publication_data(d);
  if (d.error() != 0) {
    out->error(d.error(), d.get_string());
    return;
  }
  out->set(d.get_int(), d.get_float(), d.get_float(), time ? static_cast<long>(*time) : 0L,
           location ? location : "", idx);
}

void D_fct::conf_process(EqFct*, int) {}

std::string D_fct::value_text() {
  std::ostringstream os;
  write(os);
  return os.str();
}

// A negative count is taken as 0, and 0 deletes the ring with its stored events. The lock keeps
// get_buf_value() and set_buf_value() off the ring while it is replaced.
void D_fct::set_nbuf(int n) {
  if (n < 0) n = 0;
  std::lock_guard<std::mutex> lk(meta_mx_);
  if (n == 0) {
    delete ring_;
    ring_ = nullptr;
  } else {
    if (!ring_)
      ring_ = new Ring(static_cast<std::size_t>(n));
    else
      ring_->entries.set_capacity(static_cast<std::size_t>(n));
  }
  nbuf_ = n;
}

varox::Timestamp D_fct::timestamp() const { return varox::Timestamp{ts_us_.load(std::memory_order_acquire)}; }

varox::EventId D_fct::event_id() const { return id_.load(std::memory_order_acquire); }

void D_fct::set_timestamp(varox::Timestamp ts) { ts_us_.store(ts.us, std::memory_order_release); }

void D_fct::set_event_id(varox::EventId id) { id_.store(id, std::memory_order_release); }

void D_fct::set_stamp(varox::Timestamp ts, varox::EventId id) {
  ts_us_.store(ts.us, std::memory_order_release);
  id_.store(id, std::memory_order_release);
}

// Selector: event > 0 finds that event; event 0 finds the newest entry at or
// before (seconds, microseconds), or the newest entry when seconds is 0; a
// negative event asks for the current value.
int D_fct::get_buf_value(EqData* out, std::int64_t event, std::int64_t seconds,
                         std::int64_t microseconds) {
  if (!out) return ill_parameter;
  // The current value does not come from the ring, yet a property without buffers still refuses
  // the request.
  if (event < 0) {
    if (get_nbuf() == 0) return no_event_buffers;
    get_publication_data(*out);
    return out->error();
  }
  std::lock_guard<std::mutex> lk(meta_mx_);
  if (!ring_) return no_event_buffers;
  const auto& es = ring_->entries;
  // Walks from newest to oldest, so the first match is the newest one. Testing i before
  // decrementing it lets the unsigned index stop after 0 and skips an empty ring.
  for (std::size_t i = es.size(); i-- > 0;) {
    const Ring::Entry* it = &es[i];
    bool match;
    if (event > 0) {
      match = it->id == static_cast<varox::EventId>(event);
    } else if (seconds != 0) {
      // With entries at (10, 500) and (12, 0), asking for (10, 700) finds the first; asking for
      // (9, 0) finds none and ends in no_event_data.
      match = it->seconds < seconds || (it->seconds == seconds && it->microseconds <= microseconds);
    } else {
      match = true;
    }
    if (match) {
      *out = it->data;
      return 0;
    }
  }
  return no_event_data;
}

void D_fct::set_buf_value(const EqData& data, varox::EventId id, std::int64_t seconds,
                          std::int64_t microseconds) {
  std::lock_guard<std::mutex> lk(meta_mx_);
  if (!ring_ || ring_->entries.capacity() == 0) return;
  for (std::size_t i = 0; i < ring_->entries.size(); ++i) {
    Ring::Entry& e = ring_->entries[i];
    // An id already stored is overwritten in place, so storing an event again takes no second slot
    // and keeps its position.
    if (e.id == id) {
      e.seconds = seconds;
      e.microseconds = microseconds;
      e.data = data;
      return;
    }
  }
  ring_->entries.push(Ring::Entry{id, seconds, microseconds, data});
}

int D_fct::subscribe(Subscriber fn) {
  std::lock_guard<std::mutex> lk(sub_mx_);
  int id = next_sub_++;
  subs_.emplace_back(id, std::move(fn));
  nsubs_.store(subs_.size(), std::memory_order_release);
  return id;
}

void D_fct::unsubscribe(int id) {
  std::lock_guard<std::mutex> lk(sub_mx_);
  std::erase_if(subs_, [id](const auto& s) { return s.first == id; });
  nsubs_.store(subs_.size(), std::memory_order_release);
}

void D_fct::publish() {
  publish_count_.fetch_add(1);
  // After the value is stored: a reader that saw the old generation reads again.
  if (const varox::PropertyInfo* i = info_.load(); i && i->meta != varox::MetaType::none)
    if (EqFct* l = loc_.load()) l->meta_values_changed();
  // A value stored for every frame costs no lock while nobody subscribed.
  if (nsubs_.load(std::memory_order_acquire) == 0) return;
  std::vector<Subscriber> fns;
  {
    std::lock_guard<std::mutex> lk(sub_mx_);
    if (subs_.empty()) return;
    for (const auto& s : subs_) fns.push_back(s.second);
  }
  for (auto& f : fns) f(*this);
}

// ---------------------------------------------------------------- D_gen_sts

void D_gen_sts::change_bit(int bit, int on) {
  // Bits outside 0 to 31 are ignored; shifting by 32 or more would be undefined for a 32-bit word.
  if (bit < 0 || bit > 31) return;
  unsigned mask = 1u << bit;
  // Each change is one atomic step, so threads changing different bits do not lose each other's
  // updates. Bit 3 has mask 8: word 5 becomes 13 when set and 5 again when cleared.
  if (on) word_.fetch_or(mask);
  else word_.fetch_and(~mask);
}

// ---------------------------------------------------------------- EqFct

EqFct::EqFct() = default;

// Properties are detached, not deleted: a property destroyed later finds a null loc_ and leaves
// this location alone.
EqFct::~EqFct() {
  std::lock_guard<std::mutex> lk(varox::link_mx());
  std::lock_guard<std::mutex> lp(props_mx_);
  for (D_fct* p : props_)
    if (p->loc_.load() == this) p->loc_ = nullptr;
  props_.clear();
}

void EqFct::write(std::ostream& s) {
  s << '[' << name() << "]\n";
  s << "fct_code = " << fct_code() << '\n';
  // The properties are pinned while their texts are built, so none can finish leaving through
  // rem_property() halfway.
  with_properties([&](const std::vector<D_fct*>& list) {
    for (D_fct* p : list) {
      if (!p->writable()) continue;
      std::string v = p->value_text();
      s << p->name() << " = " << v << '\n';
    }
  });
}

void EqFct::set_error(int code, const std::string& text) {
  std::lock_guard<std::mutex> lk(err_mx_);
  err_code_ = code;
  err_text_ = text;
  err_ok_.store(code == 0 && text == "ok", std::memory_order_release);
}

void EqFct::set_error(int code) {
  if (code == 0 && err_ok_.load(std::memory_order_acquire)) return;
  set_error(code, code == 0 ? std::string("ok") : get_error_string(code));
}

int EqFct::get_error() const {
  std::lock_guard<std::mutex> lk(err_mx_);
  return err_code_;
}

std::string EqFct::get_errorstr() const {
  std::lock_guard<std::mutex> lk(err_mx_);
  return err_text_;
}

void EqFct::add_locked(D_fct* p) {
  bool dup = false;
  {
    std::lock_guard<std::mutex> lk(props_mx_);
    if (std::find(props_.begin(), props_.end(), p) != props_.end()) return;
    for (D_fct* q : props_)
      if (q->name() == p->name()) dup = true;
    props_.push_back(p);
    ++props_gen_;
  }
  p->loc_ = this;
  if (dup)
    varox::printftostderr(name(), "add_property(): a property named %s is already registered",
                          p->name().c_str());
}

bool EqFct::remove_locked(D_fct* p) {
  std::size_t n;
  {
    std::lock_guard<std::mutex> lk(props_mx_);
    n = std::erase(props_, p);
    if (n != 0) ++props_gen_;
  }
  if (p->loc_.load() == this) p->loc_ = nullptr;
  return n != 0;
}

void EqFct::add_property(D_fct* p) {
  if (!p) return;
  std::lock_guard<std::mutex> lk(varox::link_mx());
  EqFct* old = p->loc_.load();
  // A move takes the property off its old location under the same link lock, so no other linking
  // call sees it half moved.
  if (old && old != this) old->remove_locked(p);
  add_locked(p);
}

// Three steps: out of the registry (no new call finds the property), wait
// until the running calls that use it have ended (without the link lock, so
// that they may create and destroy other properties), then detach it.
void EqFct::rem_property(D_fct* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lk(varox::link_mx());
    std::lock_guard<std::mutex> lp(props_mx_);
    if (std::erase(props_, p) != 0) ++props_gen_;
  }
  wait_unpinned(p, "rem_property");
  std::lock_guard<std::mutex> lk(varox::link_mx());
  std::lock_guard<std::mutex> lp(props_mx_);
  if (p->loc_.load() == this && std::find(props_.begin(), props_.end(), p) == props_.end()) p->loc_ = nullptr;
}

// A call on this thread that uses the property would never end while this
// thread waits: that is a programming error.
void EqFct::wait_unpinned(const D_fct* p, const char* who) {
  std::unique_lock<std::mutex> lk(varox::pin_mx());
  if (varox::property_uses > 0) {
    lk.unlock();
    varox::printftostderr("varox", "%s(%s) called inside with_property()/with_properties(): it could wait for itself",
                          who, p->name().c_str());
    std::abort();
  }
  // The condition is checked again after each wake-up, because one condition variable serves
  // waiters for all properties.
  varox::pin_cv().wait(lk, [p] { return p->pins_ == 0; });
}

// A null name takes all properties, otherwise the first with that name; the list stays empty if
// there is none.
EqFct::Pinned::Pinned(const EqFct& loc, const std::string* name) {
  std::lock_guard<std::mutex> lk(loc.props_mx_);
  if (name) {
    for (D_fct* p : loc.props_)
      if (p->name() == *name) {
        list.push_back(p);
        break;
      }
  } else {
    list = loc.props_;
  }
  // props_mx_ is still held here. If it were released before the counts go up, rem_property()
  // could unlist a property and see 0 pins between lookup and pinning.
  std::lock_guard<std::mutex> pk(varox::pin_mx());
  for (D_fct* p : list) ++p->pins_;
  ++varox::property_uses;
}

EqFct::Pinned::Pinned(const EqFct& loc, std::uint64_t gen, const std::vector<D_fct*>& subset) {
  std::lock_guard<std::mutex> lk(loc.props_mx_);
  current = loc.props_gen_.load() == gen;
  if (current) list = subset;
  std::lock_guard<std::mutex> pk(varox::pin_mx());
  for (D_fct* p : list) ++p->pins_;
  ++varox::property_uses;
}

EqFct::Pinned::~Pinned() {
  {
    std::lock_guard<std::mutex> pk(varox::pin_mx());
    for (D_fct* p : list) --p->pins_;
    --varox::property_uses;
  }
  // Past the unlock a waiter may already have destroyed a property, so the list is tested for
  // emptiness but its pointers are not followed.
  if (!list.empty()) varox::pin_cv().notify_all();
}

// The result is not pinned: the caller must ensure that the property outlives its use.
D_fct* EqFct::find_property(const std::string& name) const {
  std::lock_guard<std::mutex> lk(props_mx_);
  for (D_fct* p : props_)
    if (p->name() == name) return p;
  return nullptr;
}

std::vector<D_fct*> EqFct::properties() const {
  std::lock_guard<std::mutex> lk(props_mx_);
  return props_;
}
