import skyrig

from expected_lines import FINAL_PREFIX
from support import printed


def test_whole_run_against_moto_creates_then_reuses(rootkey, ec2_mock, capsys):
    skyrig.main()
    first = printed(capsys)
    skyrig.main()
    second = printed(capsys)
    assert first[-1].startswith(FINAL_PREFIX)
    assert second.count("=> Skipped") == 4
    assert second[-1] == first[-1]
