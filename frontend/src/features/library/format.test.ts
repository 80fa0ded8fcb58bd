import { describe, expect, it } from 'vitest'
import { platformName } from '../catalogue'
import { formatBytes, progressPercent, timeLeftText } from './format'

describe('formatBytes', () => {
  it.each<[number, string]>([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [12.04 * 1024 ** 2, '12.0 MB'],
    [1073741824, '1.00 GB'],
    [1610612736, '1.50 GB'],
  ])('%d bytes read %j', (n, text) => {
    expect(formatBytes(n)).toBe(text)
  })
})

describe('progressPercent', () => {
  it.each<[number, number | null, number | null]>([
    [150, 100, 100],
    [50, 100, 50],
    [1, 3, 33],
    [2, 3, 67],
    [10, null, null],
    [10, 0, null],
  ])('%d of %j is %j', (downloaded, total, pct) => {
    expect(progressPercent({ downloaded, total })).toBe(pct)
  })
})

describe('timeLeftText', () => {
  it.each<[number, number | null, number, string | null]>([
    [0, 90, 1, '2m left'],
    [0, 59.6, 1, '60s left'],
    [0, 5400, 1, '1.5h left'],
    [0, 17, 1, '17s left'],
    [10, 100, 0, null],
    [10, 100, -5, null],
    [10, null, 5, null],
    [10, 0, 5, null],
    [100, 100, 5, null],
    [150, 100, 5, null],
  ])('%d of %j at %d B/s reads %j', (downloaded, total, speedBps, text) => {
    expect(timeLeftText({ downloaded, total, speedBps })).toBe(text)
  })
})

describe('platformName', () => {
  it.each([
    ['windows', 'Windows'],
    ['linux', 'Linux'],
    ['macos', 'macOS'],
    ['haiku', 'haiku'],
    ['constructor', 'constructor'],
  ])('%s reads %s', (id, name) => {
    expect(platformName(id)).toBe(name)
  })
})
