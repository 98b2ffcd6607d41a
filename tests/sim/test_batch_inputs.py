"""Wrong settings of training sets and block-wise solving are refused where
they enter, with the parameter, its value and what is wrong."""

from __future__ import annotations

import numpy as np
import pytest

from velmora_sim import batches

SMALL = batches.DiagramSettings(resolution=4)
V_G = np.zeros((4, 2))
C_GD = np.eye(2)


@pytest.mark.parametrize("call, message", [
    (lambda: batches.generate(SMALL, []),
     "seeds is empty: a training set needs at least one seed"),
    (lambda: batches.generate_on_dask(None, SMALL, []),
     "seeds is empty: a training set needs at least one seed"),
    (lambda: batches.generate_on_dask(None, SMALL, [1], per_task=0),
     "generate_on_dask: per_task = 0; it must be a whole number, at least 1"),
    (lambda: batches.solve_blocks(V_G, C_GD, C_GD, 0.5, block_rows=0),
     "solve_blocks: block_rows = 0; it must be a whole number, at least 1"),
    (lambda: batches.solve_blocks(V_G, C_GD, C_GD, 0.5, block_rows=2.5),
     "solve_blocks: block_rows = 2.5; it must be a whole number, at least 1"),
    (lambda: batches.RandomChain(plunger_af=(9, 5)),
     "RandomChain: plunger_af = (9, 5); it runs from high to low: give it as (low, high)"),
    (lambda: batches.RandomChain(mutual_af=(-1.0, 5.0)),
     "RandomChain: mutual_af = (-1, 5); it must stay at least 0"),
    (lambda: batches.RandomChain(other_af=(10.0, float("nan"))),
     "RandomChain: other_af = (10, nan); both ends must be finite"),
    (lambda: batches.RandomChain(cross_talk=0.2),
     "RandomChain: cross_talk = 0.2; it must be a (low, high) pair of numbers"),
    (lambda: batches.RandomChain(n_dots=0),
     "RandomChain: n_dots = 0; it must be a whole number, at least 1"),
    (lambda: batches.DiagramSettings(resolution=64.5),
     "DiagramSettings: resolution = 64.5; it must be a whole number, at least 1"),
    (lambda: batches.DiagramSettings(electrons=(4, 2)),
     "DiagramSettings: electrons = (4, 2); it runs from high to low: give it as (low, high)"),
])
def test_wrong_settings_are_refused_with_their_message(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == message


def test_lazy_voltages_refuses_empty_blocks():
    scan = batches.sample(SMALL, 0).diagram.scan
    with pytest.raises(ValueError, match="^lazy_voltages: block_rows = -3; it must be a whole number, at least 1$"):
        batches.lazy_voltages(scan, -3)
