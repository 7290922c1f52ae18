"""GET /metrics read by Prometheus' own parser: every family documented in
docs/metrics.md, values that agree with the API, request counts that follow
the requests made, an open event client counted.

    /usr/bin/python3 metrics_test.py CAMSERVER DOCS_METRICS_MD
"""
import json
import os
import sys
import tempfile
import time
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from camserver_process import Camserver  # noqa: E402

CONF = """[server]
port = 0
[CAM1]
fct_code = 801
EXPOSURE = 0.05
ACQ.MODE = 5
READ.MODE = 4
X.START = 1
X.END = 128
Y.START = 1
Y.END = 128
TEMP.SET = -10
COOLER.ON = 1
START = 1
"""


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, "", ""


def scrape(base):
    status, ctype, body = get(base + "metrics")
    assert status == 200, status
    assert ctype.startswith("text/plain; version=0.0.4"), ctype
    samples = {}
    families = {}
    for fam in text_string_to_metric_families(body):
        families[fam.name] = fam
        for s in fam.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return families, samples


def main():
    camserver, doc = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as d:
        srv = Camserver(camserver, d, CONF, args=["--data", os.path.join(d, "data")], config_name="cam.conf",
                        out_name="out", err_name="err",
                        env={"QCAM_SIM_CAMERAS": "exa-ultra:10001", "VAROX_CLOCK_SCALE": "100"})
        try:
            run(srv.wait_serving(), doc)
        except BaseException:
            sys.stderr.write(srv.err()[-3000:])
            raise
        finally:
            srv.stop(60)


def run(base, doc):
    cam = ("location", "CAM1")
    # The camera comes up and acquires. The frame counter moves as an image
    # is taken; the settings cycle that follows it has a duration only once
    # it has ended.
    for _ in range(600):
        fams, s = scrape(base)
        if (s.get(("camserver_frames_total", (cam,)), 0) > 0 and s.get(("camserver_acquiring", (cam,))) == 1
                and s.get(("camserver_settings_cycle_seconds_count", (cam,)), 0) >= 1):
            break
        time.sleep(0.05)
    else:
        raise AssertionError("never acquiring: %r" % s)

    # Values agree with what the API serves.
    _, _, body = get(base + "api/locations/CAM1/properties/TEMP.SET")
    assert s[("camserver_temperature_set_point_celsius", (cam,))] == json.loads(body)["value"]
    assert s[("camserver_online", (cam,))] == 1
    assert s[("camserver_cooler_on", (cam,))] == 1
    assert s[("camserver_settings_cycle_seconds_count", (cam,))] >= 1
    assert s[("camserver_settings_cycle_seconds_sum", (cam,))] >= 0
    assert fams["camserver_settings_cycle_seconds"].type == "summary"
    assert fams["camserver_frames"].type == "counter"
    assert fams["camserver_sensor_temperature_celsius"].type == "gauge"
    assert any(k[0] == "camserver_cooler_status_info" for k in s), "no cooler status"
    for pipeline in ("camserver_frames_written_total", "camserver_frames_dropped_total",
                     "camserver_file_errors_total", "camserver_writer_queue_frames",
                     "camserver_correction_skipped_total"):
        assert (pipeline, (cam,)) in s, pipeline
    assert s[("camserver_frames_written_total", (cam,))] == 0  # no images saved in this run

    # Requests are counted by route and status: two 404s and the scrapes.
    before = s.get(("camserver_http_requests_total", (("route", "get_property"), ("status", "404"))), 0)
    get(base + "api/locations/CAM1/properties/NO.SUCH")
    get(base + "api/locations/CAM1/properties/NO.SUCH")
    # An event stream held open is an event client.
    stream = urllib.request.urlopen(base + "api/locations/CAM1/events", timeout=10)
    try:
        for _ in range(200):
            fams, s = scrape(base)
            if s[("camserver_event_clients", ())] >= 1:
                break
            time.sleep(0.05)
        assert s[("camserver_event_clients", ())] == 1, s[("camserver_event_clients", ())]
    finally:
        stream.close()
    after = s[("camserver_http_requests_total", (("route", "get_property"), ("status", "404")))]
    assert after - before == 2, (before, after)
    # A scrape is counted once answered: the last one saw the ones before it.
    assert s[("camserver_http_requests_total", (("route", "get_metrics"), ("status", "200")))] >= 1

    # Every family is documented.
    with open(doc) as f:
        text = f.read()
    for name in fams:
        assert "`%s" % name in text, "%s not in docs/metrics.md" % name
    print("metrics: %d families, parsed by prometheus_client" % len(fams))


if __name__ == "__main__":
    main()
