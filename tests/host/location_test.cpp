// Locations: property registration and removal, destruction in either order,
// the status word, the error state and the configuration section.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
  ~CameraLike() override {
    for (auto*& p : dyn) {
      if (!p) continue;
      rem_property(p);
      delete p;
      p = nullptr;
    }
    delete unremoved;  // deleted without rem_property: unregisters itself
  }
  void add_dynamic(int i) {
    dyn[i] = new D_cam_param_float_const(("HS.SPEED" + std::to_string(i) + " speed").c_str(), this);
  }
  varox::TextBuf text;
  D_cam_param_int gain{"CAMGAIN (0 - 255)", 0, 255, this};
  D_cam_param_str_const text_prop{"TEXT text", &text, 80, this};
  D_float exposure{"EXPOSURE exposure in sec", this};
  D_cam_param_float_const* dyn[4] = {};
  D_int* unremoved = new D_int("LATE late", this);
};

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
  EXPECT_EQ(p->location(), nullptr);
  EXPECT_EQ(loc.properties(), (std::vector<D_fct*>{&q}));
  loc.rem_property(p);  // twice is harmless
  delete p;
  EXPECT_EQ(loc.properties().size(), 1u);
}

TEST(Registration, DeletedPropertyUnregistersItself) {
  TestLocation loc;
  auto* p = new D_int("DYN dynamic", &loc);
  delete p;
  EXPECT_EQ(loc.find_property("DYN"), nullptr);
  EXPECT_TRUE(loc.properties().empty());
}

TEST(Registration, DuplicateNameIsReported) {
  varox::LineCapture cap;
  TestLocation loc("CAM9");
  D_int a("SAME first", &loc);
  D_int b("SAME second", &loc);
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
      for (D_fct* p : loc.properties()) (void)p->name();
      ASSERT_EQ(loc.find_property("FIXED"), &fixed);
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      auto* p = new D_float(("DYN" + std::to_string(i % 7) + " x").c_str(), nullptr);
      loc.add_property(p);
      EXPECT_EQ(p->location(), &loc);
      loc.rem_property(p);
      delete p;
    }
  });
  writer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(loc.properties(), (std::vector<D_fct*>{&fixed}));
}

TEST(Registry, AddPropertyMovesBetweenLocations) {
  TestLocation a("A"), b("B");
  D_int p("P p", &a);
  b.add_property(&p);
  EXPECT_EQ(p.location(), &b);
  EXPECT_EQ(a.find_property("P"), nullptr);
  EXPECT_EQ(b.find_property("P"), &p);
}

TEST(StatusWord, OnlineBitAndOthers) {
  TestLocation loc;
  EXPECT_FALSE(loc.g_sts.online());
  loc.g_sts.online(true);
  EXPECT_TRUE(loc.g_sts.test_bit(D_gen_sts::BitOnline));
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
  loc.set_error(ill_parameter);
  EXPECT_EQ(loc.get_error(), ill_parameter);
  EXPECT_EQ(loc.get_errorstr(), get_error_string(ill_parameter));
  loc.set_error(0);
  EXPECT_EQ(loc.get_errorstr(), "ok");
}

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

TEST(Timestamps, EmptyStampBecomesNow) {
  auto t = varox::launder_timestamp(varox::Timestamp{});
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(varox::launder_timestamp(varox::Timestamp{5}).us, 5);
  EXPECT_EQ(varox::launder_event_id(0), 0u);
  EXPECT_EQ(varox::launder_event_id(9), 9u);
}

}  // namespace
