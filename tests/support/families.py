"""The simulated camera families as the simulator's model table has them, from
qcamsim_families (built beside camserver): a list of dicts with "name",
"ulCameraType", "head_model" and "intensified". Tests that run every family
take the list from here, so a new family is tested without editing them."""

import json
import os
import subprocess


def simulated_families(camserver):
    tool = os.path.join(os.path.dirname(os.path.abspath(camserver)), "qcamsim_families")
    out = subprocess.run([tool, "--json"], check=True, capture_output=True, text=True, timeout=30).stdout
    return json.loads(out)
