"""What is recorded: the outputs a controlling program can choose from (--list-outputs), as the
server lists them."""

import json

import pytest

KINDS = ["pulse", "pipewire", "pipewire-pulse"]
NOWHERE = "unix:/nonexistent/sar-e2e/native"


@pytest.mark.parametrize("kind", KINDS)
def test_list_outputs_names_the_servers_outputs_and_its_default(make_server, recorder, kind):
    server = make_server(kind, outputs=3)
    # Not the first one made, so that the first listed is not taken for the default.
    server.set_default_sink("out2")
    rec = recorder(["--list-outputs"], server)
    assert rec.wait_exit() == 0
    listed = rec.responses()
    assert len(listed) == len(rec.texts()), rec.texts()
    sinks = json.loads(server.pactl("-f", "json", "list", "sinks"))
    assert sorted((line["code"], line["name"], line["description"]) for line in listed) == \
        sorted(("OUTPUT", sink["name"], sink["description"]) for sink in sinks), (listed, sinks)
    assert [line["name"] for line in listed if line["default"] is True] == ["out2"], listed
    assert all(line["default"] is False for line in listed if line["name"] != "out2"), listed


@pytest.mark.parametrize("kind", ["pulse", "pipewire", None], ids=["pulse-no-output", "pipewire-no-output",
                                                                    "no-server"])
def test_list_outputs_without_outputs(make_server, recorder, kind):
    if kind:
        rec = recorder(["--list-outputs"], make_server(kind, outputs=0))
    else:
        rec = recorder(["--list-outputs"], pulse_server=NOWHERE)
    assert rec.wait_exit() == 0
    # No output: nothing to list. No server: the code a recording would end with.
    assert rec.texts() == ([] if kind else ['{"code":"NO_DISPLAY_FOUND"}'])
