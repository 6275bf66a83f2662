"""The chaos runs' checks over recorded traces (no cluster needed)."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from checks import (leader_times, lost_config_writes, none_answered,  # noqa: E402
                    writable_after_loss)


def polls(*answers):
    """Poll records from (time, node, status) triples."""
    return [{"k": "poll", "t": t, "n": n, "s": s, "l": None} for t, n, s in answers]


@pytest.mark.parametrize("trace, window, expected", [
    # node 0 leads all along, node 1 follows
    (polls((0, 0, 200), (0, 1, 417), (5, 0, 200), (5, 1, 417)), (0, 10), (0, 0)),
    # node 1 answers 200 from 4 on while node 0 still does until 6: 2 s of two leaders
    (polls((0, 0, 200), (0, 1, 417), (4, 1, 200), (6, 0, 417)), (0, 10), (2, 0)),
    # node 0 stops answering at 3 (no answer counts as not leading), node 1 leads from 7
    (polls((0, 0, 200), (0, 1, 417), (3, 0, None), (7, 1, 200)), (0, 10), (0, 4)),
    # 530 from both while no leader is known, then a leader; before any poll nobody leads
    (polls((2, 0, 530), (2, 1, 530), (5, 0, 200)), (0, 10), (0, 5)),
    # the window cuts the overlap [4, 6) and the gap [6, 8) down to [5, 7)
    (polls((0, 0, 200), (4, 1, 200), (6, 0, 417), (6, 1, 417), (8, 1, 200)), (5, 7), (1, 1)),
])
def test_leader_times(trace, window, expected):
    double, none = leader_times(trace, 2, *window)
    assert (double, none) == pytest.approx(expected)


@pytest.mark.parametrize("trace, window, expected", [
    # node 0 leads all along, node 1 follows
    (polls((0, 0, 200), (0, 1, 417), (5, 0, 200), (5, 1, 417)), (0, 10), 0),
    # the leader's polls get no answer from 3 to 7: not known to lead, nor known not to
    (polls((0, 0, 200), (0, 1, 417), (3, 0, None), (7, 0, 200)), (0, 10), 0),
    # both answer, and neither leads from 3 to 7
    (polls((0, 0, 200), (0, 1, 417), (3, 0, 530), (3, 1, 530), (7, 1, 200)), (0, 10), 4),
    # no leader, but one node's latest poll was lost from 4 to 6
    (polls((0, 0, 530), (0, 1, 530), (4, 1, None), (6, 1, 530)), (0, 10), 8),
    # before any poll nothing is known
    (polls((2, 0, 530), (2, 1, 530), (5, 0, 200)), (0, 10), 3),
])
def test_none_answered(trace, window, expected):
    assert none_answered(trace, 2, *window) == pytest.approx(expected)


def cfg(value, status=200, node=0):
    return {"k": "cfg", "t0": 0, "t": 0, "n": node, "v": value, "s": status}


def new_log(value, index, term, node=0):
    return {"k": "log", "t": 0, "n": node, "i": index, "term": term, "v": value}


@pytest.mark.parametrize("cfgs, logs, finals, lost", [
    # every node ends with the last acknowledged value
    ([cfg(10), cfg(11)], [new_log(10, 5, 1), new_log(11, 6, 1)], {0: 11, 1: 11}, []),
    # an unanswered change may be lost; an earlier final value loses the acknowledged 11
    ([cfg(10), cfg(11), cfg(12, status=None)], [new_log(10, 5, 1)], {0: 10, 1: 11}, [11]),
    # a node that does not answer has lost it too
    ([cfg(10)], [], {0: 10, 1: None}, [10]),
    # 10 was replaced at its index by a later leader's entry although a later value won
    ([cfg(10), cfg(11, node=1)], [new_log(10, 5, 1), new_log(11, 5, 2, node=1)],
     {0: 11, 1: 11}, [10]),
    # an entry of an earlier term at the same index does not replace it
    ([cfg(10, node=1)], [new_log(9, 5, 1), new_log(10, 5, 2, node=1)], {0: 10}, []),
])
def test_lost_config_writes(cfgs, logs, finals, lost):
    assert [value for value, _ in lost_config_writes(cfgs, logs, finals)] == lost


def row(t, node, ident):
    return {"k": "row", "t": t, "n": node, "id": ident}


def test_old_leader_writable_after_a_newer_one_took_over():
    trace = polls((0, 0, 200), (0, 1, 417), (4, 1, 200), (7, 0, 417))
    rows = [row(1, 0, 1), row(3.5, 0, 2), row(5, 0, 3), row(6.5, 0, 4), row(6.8, 1, 5)]
    # node 0 acknowledged row 4 2.5 s after node 1's first 200; rows on the new leader count not
    assert writable_after_loss(trace, rows, 2) == pytest.approx(2.5)
    # a node that only led once the other had stopped is no old leader
    handover = polls((0, 0, 200), (0, 1, 417), (4, 0, 530), (5, 1, 200))
    assert writable_after_loss(handover, [row(3, 0, 1), row(6, 1, 2)], 2) == 0
