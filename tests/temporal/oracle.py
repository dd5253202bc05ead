#!/usr/bin/env python3
"""Reference answers for the time-expression tests, from Python's own
calendar, datetime and zoneinfo (which reads the system's tzdata).

  oracle.py nth     "YEAR MONTH WEEKDAY ORDINAL DATE|none" for every month of
                    1900-2100, weekday 0 (Sunday) .. 6, ordinals 1..5 and -1
  oracle.py isoweek "DATE1 DATE2 0|1": whether two dates share an ISO
                    week-based year and week number
  oracle.py zones   "ZONE LOCAL OFFSET_SECONDS|ambiguous" for wall-clock
                    times of whole years in a few zones (every 15 minutes on
                    the days of a clock change)
"""
import calendar
import datetime
import sys
import zoneinfo


def nth():
    out = []
    for year in range(1900, 2101):
        for month in range(1, 13):
            weeks = calendar.monthcalendar(year, month)  # Monday first
            for weekday in range(7):
                column = (weekday + 6) % 7
                days = [w[column] for w in weeks if w[column] != 0]
                for ordinal in (1, 2, 3, 4, 5, -1):
                    if ordinal == -1:
                        day = days[-1]
                    elif ordinal <= len(days):
                        day = days[ordinal - 1]
                    else:
                        day = None
                    text = "none" if day is None else f"{year:04d}-{month:02d}-{day:02d}"
                    out.append(f"{year} {month} {weekday} {ordinal} {text}")
    return out


def isoweek():
    out = []
    day = datetime.date(1995, 12, 1)
    end = datetime.date(2036, 1, 31)
    while day <= end:
        for step in range(1, 8):
            other = day + datetime.timedelta(days=step)
            same = day.isocalendar()[:2] == other.isocalendar()[:2]
            out.append(f"{day.isoformat()} {other.isoformat()} {int(same)}")
        day += datetime.timedelta(days=3)
    return out


ZONE_YEARS = [
    ("America/New_York", (2025, 2040)),
    ("Europe/London", (2025, 2050)),
    ("Asia/Shanghai", (1991, 2025)),
    ("Australia/Lord_Howe", (2025, 2045)),
    ("America/St_Johns", (2025,)),
    ("Asia/Kathmandu", (1986, 2025)),
    ("Pacific/Apia", (2011,)),
    # Past 2037 the zone files hold only their closing rule: northern and
    # southern summers, a negative summer offset, negative rule times.
    ("Europe/Dublin", (2045,)),
    ("America/Nuuk", (2045,)),
]


def zones():
    out = []

    def offset(zone, t):
        a = t.replace(tzinfo=zone, fold=0).utcoffset()
        b = t.replace(tzinfo=zone, fold=1).utcoffset()
        return None if a != b else int(a.total_seconds())

    def emit(name, t, result):
        text = "ambiguous" if result is None else str(result)
        out.append(f"{name} {t.strftime('%Y-%m-%dT%H:%M:%S')} {text}")

    for name, years in ZONE_YEARS:
        zone = zoneinfo.ZoneInfo(name)
        for year in years:
            day = datetime.datetime(year, 1, 1)
            while day.year == year:
                following = day + datetime.timedelta(days=1)
                # Days around a clock change every 15 minutes, others four
                # times a day.
                start, end = offset(zone, day), offset(zone, following)
                changing = start is None or end is None or start != end
                step = datetime.timedelta(minutes=15 if changing else 360)
                t = day
                while t < following:
                    emit(name, t, offset(zone, t))
                    t += step
                day = following
    return out


if __name__ == "__main__":
    modes = {"nth": nth, "isoweek": isoweek, "zones": zones}
    if len(sys.argv) != 2 or sys.argv[1] not in modes:
        sys.exit("usage: oracle.py nth|isoweek|zones")
    sys.stdout.write("\n".join(modes[sys.argv[1]]()) + "\n")
