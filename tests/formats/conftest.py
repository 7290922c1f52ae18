"""Servers for the file-format tests: the Python client's test server, reused."""

import importlib.util
import pathlib
import sys

_client_tests = pathlib.Path(__file__).resolve().parents[2] / "clients" / "python" / "tests"
_spec = importlib.util.spec_from_file_location("camclient_test_server", _client_tests / "conftest.py")
_server_module = importlib.util.module_from_spec(_spec)
sys.modules["camclient_test_server"] = _server_module
_spec.loader.exec_module(_server_module)
Server = _server_module.Server


# The client tests' fixture: servers of their own, stopped after the test.
start_server = _server_module.start_server
