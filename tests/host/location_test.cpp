// Locations: property registration and removal, destruction in either order,
// the status word, the error state and the configuration section.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "test_location.h"
#include "varox/eq_data.h"
#include "varox/printing.h"
#include "varox/properties.h"

namespace {

// A location shaped like a camera object: member properties plus dynamic
// properties created later and deleted by the destructor.
class CameraLike : public TestLocation {
 public:
  CameraLike() : TestLocation("CAMX") {}
  // Runs before the members and the base are destroyed, so the location is still whole while the
  // dynamic properties leave it. Slots that add_dynamic() did not fill are null and skipped.
  ~CameraLike() override {
    for (auto*& p : dyn) {
      if (!p) continue;
      rem_property(p);
      delete p;
      p = nullptr;
    }
    delete unremoved;  // deleted without rem_property: unregisters itself
  }
  // i must be 0 to 3 and its slot still empty, because the pointer in the slot is the one the
  // destructor deletes.
  void add_dynamic(int i) {
    dyn[i] = new D_cam_param_float_const(("HS.SPEED" + std::to_string(i) + " speed").c_str(), this);
  }
  // Declared before text_prop, which is given its address: members are destroyed in reverse order,
  // so the buffer outlives the property that refers to it.
  varox::TextBuf text;
  D_cam_param_int gain{"CAMGAIN (0 - 255)", 0, 255, this};
  D_cam_param_str_const text_prop{"TEXT text", &text, 80, this};
  D_float exposure{"EXPOSURE exposure in sec", this};
  D_cam_param_float_const* dyn[4] = {};
  D_int* unremoved = new D_int("LATE late", this);
};

// The name ends at the first blank, and the blanks that follow it are skipped before the
// description starts. Blanks at the end of the description stay, as PICINBUFFER shows, and a text
// with nothing after the name gives an empty description.
TEST(Registration, NameDescriptionAndOrder) {
  TestLocation loc;
  D_cam_param_int a("HS.CUR   current horizontal speed", 0, 0, &loc);
  D_cam_param_int b("PHOSPHORDECAY ", 0, 0, &loc);
  D_cam_param_int_const c("PICINBUFFER pictures in buffer ", &loc);
  EXPECT_EQ(a.name(), "HS.CUR");
  EXPECT_EQ(a.description(), "current horizontal speed");
  EXPECT_EQ(a.text(), "HS.CUR   current horizontal speed");
  EXPECT_EQ(b.name(), "PHOSPHORDECAY");
  EXPECT_EQ(b.description(), "");
  EXPECT_EQ(c.description(), "pictures in buffer ");
  EXPECT_EQ(c.basename(), "PICINBUFFER");
  EXPECT_EQ(loc.properties(), (std::vector<D_fct*>{&a, &b, &c}));
  EXPECT_EQ(loc.find_property("PHOSPHORDECAY"), &b);
  EXPECT_EQ(loc.find_property("NOPE"), nullptr);
  EXPECT_EQ(a.location(), &loc);
}

TEST(Registration, RemPropertyDetaches) {
  TestLocation loc;
  auto* p = new D_int("DYN dynamic", &loc);
  D_int q("KEEP keep", &loc);
  loc.rem_property(p);
  EXPECT_EQ(loc.find_property("DYN"), nullptr);
  // Once removed, the property has no location and the caller still has to delete it.
  EXPECT_EQ(p->location(), nullptr);
  EXPECT_EQ(loc.properties(), (std::vector<D_fct*>{&q}));
  loc.rem_property(p);  // twice is harmless
  delete p;
  EXPECT_EQ(loc.properties().size(), 1u);
}

// Here the property's destructor does the removal, without rem_property(), so the location keeps
// no pointer to freed memory.
TEST(Registration, DeletedPropertyUnregistersItself) {
  TestLocation loc;
  auto* p = new D_int("DYN dynamic", &loc);
  delete p;
  EXPECT_EQ(loc.find_property("DYN"), nullptr);
  EXPECT_TRUE(loc.properties().empty());
}

TEST(Registration, DuplicateNameIsReported) {
  // Has to exist before b is constructed, because the line is printed while b registers.
  varox::LineCapture cap;
  TestLocation loc("CAM9");
  D_int a("SAME first", &loc);
  D_int b("SAME second", &loc);
  // The lookup by name keeps giving the property that registered first.
  EXPECT_EQ(loc.find_property("SAME"), &a);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].name, "CAM9");
  EXPECT_EQ(cap.lines()[0].text, "add_property(): a property named SAME is already registered");
}

TEST(Destruction, CameraLikeLocationTearsDownCleanly) {
  auto cam = std::make_unique<CameraLike>();
  cam->add_dynamic(0);
  cam->add_dynamic(2);
  EXPECT_NE(cam->find_property("HS.SPEED2"), nullptr);
  // Four members register themselves (gain, text_prop, exposure and unremoved), and slots 0 and 2
  // add two more. The text buffer is not a property.
  EXPECT_EQ(cam->properties().size(), 6u);
  cam.reset();  // sanitizers check the order of destruction
}

TEST(Destruction, PropertyMayOutliveItsLocation) {
  std::unique_ptr<D_int> p;
  {
    TestLocation loc;
    p = std::make_unique<D_int>("ORPHAN orphan", &loc);
    EXPECT_EQ(p->location(), &loc);
  }
  // The location's destructor has to clear this pointer. Otherwise set_value() and the property's
  // own destructor below would reach into a destroyed location.
  EXPECT_EQ(p->location(), nullptr);
  p->set_value(3);
  EXPECT_EQ(p->value(), 3);
  p.reset();
}

TEST(Registry, ConcurrentRegistrationAndLookup) {
  TestLocation loc;
  D_int fixed("FIXED fixed", &loc);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // The raw list would hand out properties the writer deletes meanwhile.
      loc.with_properties([](const std::vector<D_fct*>& all) {
        for (D_fct* p : all) (void)p->name();
      });
      ASSERT_EQ(loc.find_property("FIXED"), &fixed);
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      // Starts without a location, so that add_property() does the registering. The names repeat
      // every seven rounds, but each property is removed before the next is added, so no name is
      // registered twice at once.
      auto* p = new D_float(("DYN" + std::to_string(i % 7) + " x").c_str(), nullptr);
      loc.add_property(p);
      EXPECT_EQ(p->location(), &loc);
      loc.rem_property(p);
      delete p;
    }
  });
  // The writer is joined before stop is set, so the reader keeps looking things up until the last
  // removal is done.
  writer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(loc.properties(), (std::vector<D_fct*>{&fixed}));
}

// Adding a property that already belongs to a location takes it out of the old one, so it is never
// found in both.
TEST(Registry, AddPropertyMovesBetweenLocations) {
  TestLocation a("A"), b("B");
  D_int p("P p", &a);
  b.add_property(&p);
  EXPECT_EQ(p.location(), &b);
  EXPECT_EQ(a.find_property("P"), nullptr);
  EXPECT_EQ(b.find_property("P"), &p);
}

// A location whose bring-up creates speed-table properties and whose shutdown
// takes them out and deletes them again, as a camera's does.
class TablesLocation : public TestLocation {
 public:
  TablesLocation() : TestLocation("CAMT") {}
  // Does nothing after an explicit shut_down(), which leaves every slot null.
  ~TablesLocation() override { shut_down(); }
  // Expects empty slots, so a shut_down() has to come between two calls. The value is round plus
  // index: bring_up(10) gives HS1 the value 11.
  void bring_up(int round) {
    for (int i = 0; i < 4; ++i) {
      auto* p = new D_cam_param_float_const(("HS" + std::to_string(i) + " speed " + std::to_string(i)).c_str(), nullptr);
      // Set before add_property(), so a reader that finds the property in the registry also finds
      // its value.
      p->set_value(static_cast<float>(round + i));
      table[i] = p;
      add_property(p);
    }
  }
  void shut_down() {
    for (auto*& p : table) {
      if (!p) continue;
      // The removal must come before the delete: it takes the property out of the registry and
      // waits for a running call that still uses it.
      rem_property(p);
      delete p;
      p = nullptr;
    }
  }
  D_int fixed{"FIXED fixed", this};
  D_cam_param_float_const* table[4] = {};
};

TEST(PropertyAccess, ByNameAndAsListNested) {
  TablesLocation loc;
  loc.bring_up(10);
  // For an unknown name the result is false and the function is not called.
  EXPECT_FALSE(loc.with_property("NOPE", [](D_fct&) { ADD_FAILURE() << "called for a missing property"; }));
  float hs1 = 0;
  std::vector<std::string> names;
  // The function runs inside the call, and calls on the same location from within it must neither
  // block nor fail. A lock that one thread cannot take twice would hang here.
  EXPECT_TRUE(loc.with_property("HS1", [&](D_fct& p) {
    hs1 = dynamic_cast<D_cam_param_float_const&>(p).value();
    // Nested calls on the same location, and a lookup.
    loc.with_properties([&](const std::vector<D_fct*>& all) {
      for (D_fct* q : all) names.push_back(q->name());
    });
    EXPECT_TRUE(loc.with_property("HS1", [&](D_fct& q) { EXPECT_EQ(&q, &p); }));
    EXPECT_EQ(loc.find_property("FIXED"), &loc.fixed);
  }));
  EXPECT_EQ(hs1, 11.0f);
  // The list keeps the order of registration: the member first, then the table from slot 0 to 3.
  EXPECT_EQ(names, (std::vector<std::string>{"FIXED", "HS0", "HS1", "HS2", "HS3"}));
  loc.shut_down();
  EXPECT_FALSE(loc.with_property("HS1", [](D_fct&) {}));
  loc.with_properties([](const std::vector<D_fct*>& all) { EXPECT_EQ(all.size(), 1u); });
}

// rem_property() returns only once the running call that uses the property
// has ended; new calls no longer find the property meanwhile.
TEST(PropertyAccess, RemPropertyWaitsForTheCallUsingIt) {
  TablesLocation loc;
  loc.bring_up(0);
  std::mutex mx;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::thread reader([&] {
    loc.with_property("HS2", [&](D_fct& p) {
      // cv.wait() gives up the mutex while it sleeps, so the main thread can see inside and later
      // set release, while the with_property() call stays open.
      std::unique_lock<std::mutex> lk(mx);
      inside = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      EXPECT_EQ(p.name(), "HS2");  // still alive
    });
  });
  {
    // The remover may start only when the reader is inside its call. Otherwise HS2 could be gone
    // before the reader looks it up, and inside would never become true.
    std::unique_lock<std::mutex> lk(mx);
    cv.wait(lk, [&] { return inside; });
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    loc.shut_down();
    removed = true;
  });
  // Once HS2 is out of the registry the remover is waiting for the reader.
  while (loc.find_property("HS2") != nullptr) std::this_thread::yield();
  EXPECT_FALSE(loc.with_property("HS2", [](D_fct&) {}));
  // Cannot fail by chance: the reader leaves its call only after release is set below, and the
  // remover cannot finish before that.
  EXPECT_FALSE(removed.load());
  {
    // Changed under the mutex, so the reader cannot miss the notification between testing release
    // and going to sleep.
    std::lock_guard<std::mutex> lk(mx);
    release = true;
  }
  cv.notify_all();
  reader.join();
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(loc.properties(), (std::vector<D_fct*>{&loc.fixed}));
}

// Readers by name and of the whole list while the tables come and go (the
// sanitizer builds catch a property used after it was deleted).
TEST(PropertyAccess, ReadersWhileTablesComeAndGo) {
  TablesLocation loc;
  std::atomic<bool> stop{false};
  std::atomic<long> found{0}, missed{0};
  auto by_name = [&] {
    while (!stop) {
      bool hit = loc.with_property("HS0", [&](D_fct& p) {
        // A cast to a reference throws on a wrong type, so a different property under this name
        // would not pass unnoticed.
        auto& v = dynamic_cast<D_cam_param_float_const&>(p);
        // HS0 holds the round number itself, which runs from 0 to 299.
        EXPECT_GE(v.value(), 0.0f);
        EXPECT_EQ(p.value_text().empty(), false);
        EXPECT_STREQ(p.kind(), "float_const");
      });
      // The condition selects one of the two atomic counters, and that one is incremented.
      ++(hit ? found : missed);
    }
  };
  auto listing = [&] {
    while (!stop) {
      loc.with_properties([&](const std::vector<D_fct*>& all) {
        for (D_fct* p : all) {
          EXPECT_FALSE(p->name().empty());
          (void)p->value_text();
          (void)p->writable();
        }
      });
    }
  };
  std::thread r1(by_name), r2(by_name), r3(listing);
  for (int round = 0; round < 300; ++round) {
    loc.bring_up(round);
    // Every third round gives the readers a chance to run while the tables are up.
    if (round % 3 == 0) std::this_thread::yield();
    loc.shut_down();
  }
  // Keep the tables up until a reader has met them at least once.
  loc.bring_up(0);
  while (found.load() == 0) std::this_thread::yield();
  stop = true;
  r1.join();
  r2.join();
  r3.join();
  EXPECT_GT(found.load(), 0);
}

TEST(PropertyAccessDeathTest, RemPropertyInsideACallAborts) {
  // The threadsafe style runs the death test in a freshly started process, which does not depend
  // on threads of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call uses FIXED while HS0 is being removed, so the abort does not depend on both being the
  // same property. The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        TablesLocation loc;
        loc.bring_up(0);
        loc.with_property("FIXED", [&](D_fct&) { loc.rem_property(loc.table[0]); });
      },
      "rem_property\\(HS0\\) called inside with_property");
}

TEST(StatusWord, OnlineBitAndOthers) {
  TestLocation loc;
  EXPECT_FALSE(loc.g_sts.online());
  loc.g_sts.online(true);
  EXPECT_TRUE(loc.g_sts.test_bit(D_gen_sts::BitOnline));
  // The online bit is bit 3, since 1 << 3 is 8. With bits 0 and 31 set as well the word is
  // 0x80000009, and clearing the online bit leaves 0x80000001.
  EXPECT_EQ(loc.g_sts.word(), 8u);
  loc.g_sts.change_bit(0, 1);
  loc.g_sts.change_bit(31, 1);
  EXPECT_EQ(loc.g_sts.word(), 0x80000009u);
  loc.g_sts.change_bit(D_gen_sts::BitOnline, 0);
  EXPECT_FALSE(loc.g_sts.online());
  loc.g_sts.change_bit(40, 1);  // outside the word: ignored
  EXPECT_EQ(loc.g_sts.word(), 0x80000001u);
}

TEST(ErrorState, CodeAndText) {
  TestLocation loc;
  EXPECT_EQ(loc.get_error(), 0);
  loc.set_error(20013, "ACQUIRING");
  EXPECT_EQ(loc.get_error(), 20013);
  EXPECT_EQ(loc.get_errorstr(), "ACQUIRING");
  // Without a text of its own, an error takes the one from get_error_string(), and code 0 reads
  // "ok".
  loc.set_error(ill_parameter);
  EXPECT_EQ(loc.get_error(), ill_parameter);
  EXPECT_EQ(loc.get_errorstr(), get_error_string(ill_parameter));
  loc.set_error(0);
  EXPECT_EQ(loc.get_errorstr(), "ok");
  loc.set_error(0);
  EXPECT_EQ(loc.get_errorstr(), "ok");
  // The code is 0 before and after the next call, so a shortcut that compares only the codes would
  // leave this text standing.
  loc.set_error(0, "cleared by hand");
  loc.set_error(0);
  EXPECT_EQ(loc.get_errorstr(), "ok") << "a cleared error with another text is cleared again";
  loc.set_error(20013, "ACQUIRING");
  loc.set_error(0);
  EXPECT_EQ(loc.get_error(), 0);
  EXPECT_EQ(loc.get_errorstr(), "ok");
}

// The two const properties are left out, and so is the spectrum, which is constructed with false
// as its last argument. The others follow in order of registration, each in its own format:
// strings quoted, floats with an exponent and six decimals, the four integers separated by blanks.
TEST(ConfigSection, WritesWritablePropertiesInOrder) {
  TestLocation loc("CAM1", 801);
  varox::TextBuf buf;
  D_int id("CAMERA.ID index", &loc);
  D_string path("INIT.PATH directory", &loc);
  D_cam_param_float exp("EXPOSURE exposure", 0, 1, &loc);
  D_cam_param_int_const w("MAX.WIDTH width", &loc);
  D_cam_param_str_const st("TEMP.STS status", &buf, 80, &loc);
  D_spectrum sp("IMGRATE rate", 16, &loc, false);
  D_cam_param_iiii sh("SHUTTER shutter", 0, 0, 0, 0, 1, 5, 1000, 1000, &loc);
  id.set_value(3);
  path.set_value("/opt/camera/etc");
  exp.set_value(0.05f);
  IIII v{1, 0, 0, 0};
  sh.set_value(&v);
  std::ostringstream os;
  loc.write(os);
  EXPECT_EQ(os.str(),
            "[CAM1]\n"
            "fct_code = 801\n"
            "CAMERA.ID = 3\n"
            "INIT.PATH = \"/opt/camera/etc\"\n"
            "EXPOSURE = 5.000000e-02\n"
            "SHUTTER = 1 0 0 0\n");
}

TEST(RequestClient, ScopesNest) {
  TestLocation loc;
  EXPECT_EQ(varox::get_user_and_host(loc), "unknown");
  EqAdr outer{"L", "P", "ann@a"}, inner{"L", "P", "ben@b"};
  {
    // The scope makes its address the current request of this thread, and its end brings back the
    // one before it. With no scope open the client is "unknown".
    varox::RequestScope s1(&outer);
    EXPECT_EQ(varox::get_user_and_host(loc), "ann@a");
    {
      varox::RequestScope s2(&inner);
      EXPECT_EQ(varox::get_user_and_host(loc), "ben@b");
    }
    EXPECT_EQ(varox::get_user_and_host(loc), "ann@a");
    std::string other;
    std::thread t([&] { other = varox::get_user_and_host(loc); });
    t.join();
    EXPECT_EQ(other, "unknown");  // per thread
  }
  EXPECT_EQ(varox::get_user_and_host(loc), "unknown");
  EXPECT_EQ(varox::get_location_name(loc), "TESTLOC");
}

// Only an empty stamp is replaced: 5 stays 5. Event ids pass through unchanged, 0 included.
TEST(Timestamps, EmptyStampBecomesNow) {
  auto t = varox::launder_timestamp(varox::Timestamp{});
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(varox::launder_timestamp(varox::Timestamp{5}).us, 5);
  EXPECT_EQ(varox::launder_event_id(0), 0u);
  EXPECT_EQ(varox::launder_event_id(9), 9u);
}

}  // namespace
