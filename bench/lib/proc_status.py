"""What /proc tells of a process, for the load drivers."""


def rss_kb(pid):
    """The resident memory of process `pid` in kB; 0 when there is none (or no such process)."""
    if not pid:
        return 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
