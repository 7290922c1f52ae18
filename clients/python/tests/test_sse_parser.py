"""The client's reading of text/event-stream, line by line."""

from camclient.events import SseParser


def parse(text):
    p = SseParser()
    out = [p.feed_line(line) for line in text.split("\n")]
    return [e for e in out if e is not None], p


def test_events_comments_ids_and_multi_line_data():
    evs, p = parse(
        "retry: 1000\n: connected\n\n"
        "id: 4\nevent: value\ndata: {\"name\": \"EXPOSURE\", \"value\": 0.2}\n\n"
        "event: missed\ndata: {\"count\": 3}\n\n"
        "data: first\ndata:second\n\n"
        "id: 5\nevent: log\ndata: not json\n\n"
        "event: empty\n\n")
    assert [(e.id, e.type) for e in evs] == [(4, "value"), (None, "missed"), (None, "message"), (5, "log")]
    assert evs[0]["value"] == 0.2 and evs[1]["count"] == 3
    assert evs[2].data == "first\nsecond"
    assert evs[3].data == "not json"
    assert p.last_id == "5"  # what a reconnection resumes from
