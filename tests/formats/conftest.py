"""Servers for the file-format tests: the Python client's test server, reused."""

import importlib.util
import pathlib
import sys

import pytest

_client_tests = pathlib.Path(__file__).resolve().parents[2] / "clients" / "python" / "tests"
_spec = importlib.util.spec_from_file_location("camclient_test_server", _client_tests / "conftest.py")
_server_module = importlib.util.module_from_spec(_spec)
sys.modules["camclient_test_server"] = _server_module
_spec.loader.exec_module(_server_module)
Server = _server_module.Server


@pytest.fixture
def start_server(tmp_path):
    started = []

    def start(**kw):
        s = Server(tmp_path / f"server{len(started)}", **kw)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()
