// Reading the time texts the native side passes on (a challenge's expiry, a
// period's end). They are RFC 3339 date-times in every form the native side
// accepts: "T" or "t", any number of fraction digits, "Z", "z" or an offset.
// Web views disagree on those forms (WebKit's Date refuses some that
// Chromium's reads), so they are read here by rule; any other text is left to
// the web view's own date reading.

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

// Milliseconds since the epoch, or NaN for a text that is no date.
export function parseTime(text: string): number {
  const match = RFC3339.exec(text);
  if (!match) return Date.parse(text);
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number) as [
    number,
    number,
    number,
    number,
    number,
    number,
  ];
  const fraction = match[7];
  const sign = match[9] === '-' ? -1 : 1;
  const offsetHours = Number(match[10] ?? 0);
  const offsetMinutes = Number(match[11] ?? 0);
  if (hour > 23 || minute > 59 || second > 59 || offsetHours > 23 || offsetMinutes > 59) return Number.NaN;
  // setUTCFullYear keeps years below 100 as they are (Date.UTC would read
  // them as 19xx); a day the month lacks rolls over and is refused below.
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return Number.NaN;
  date.setUTCHours(hour, minute, second, 0);
  const offset = sign * (offsetHours * 60 + offsetMinutes) * 60_000;
  const milliseconds = fraction === undefined ? 0 : Number(`0.${fraction}`) * 1000;
  return date.getTime() - offset + milliseconds;
}
