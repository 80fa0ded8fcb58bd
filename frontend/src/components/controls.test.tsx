import { act, fireEvent, render, screen } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { useRef, useState } from 'react'
import { describe, expect, it, vi } from 'vitest'
import {
  Button,
  ConfirmBar,
  ErrorText,
  HeaderButton,
  Icon,
  ICON_NAMES,
  KeyHint,
  Logo,
  SettingsRow,
  SettingsSection,
  SettingsSwitchRow,
  Switch,
  TabButton,
  TextField,
  fieldId,
  useDismiss,
} from '.'

// The controls' looks are the style sheet's; jsdom computes none of it. These tests check what a user meets: roles,
// names, states, texts and their order, and whether two variants look alike (the same classes) or apart.
const look = (e: Element) => e.className

describe('Button', () => {
  const cases = [
    { name: 'primary by default', props: {}, enabled: true, spinner: false },
    { name: 'loading: disabled, busy, with a spinner', props: { loading: true }, enabled: false, spinner: true },
    { name: 'disabled', props: { disabled: true }, enabled: false, spinner: false },
    { name: 'ghost', props: { variant: 'ghost' as const }, enabled: true, spinner: false },
    { name: 'ghost danger', props: { variant: 'ghost' as const, danger: true }, enabled: true, spinner: false },
    { name: 'sm', props: { size: 'sm' as const }, enabled: true, spinner: false },
    { name: 'lg', props: { size: 'lg' as const }, enabled: true, spinner: false },
  ]
  it.each(cases)('$name', async ({ props, enabled, spinner }) => {
    const onClick = vi.fn()
    const { container } = render(
      <Button {...props} onClick={onClick}>
        Save
      </Button>,
    )
    const button = screen.getByRole('button', { name: 'Save' })
    await userEvent.click(button)
    expect(onClick).toHaveBeenCalledTimes(enabled ? 1 : 0)
    expect((button as HTMLButtonElement).disabled).toBe(!enabled)
    const spin = container.querySelector('[data-spinner]')
    expect(!!spin).toBe(spinner)
    expect(button.getAttribute('aria-busy')).toBe(spinner ? 'true' : null)
    if (spin) {
      // The spinner stands before the label and is not read out.
      expect(button.firstChild).toBe(spin)
      expect(spin).toHaveAttribute('aria-hidden', 'true')
    }
    expect(button).toHaveTextContent('Save')
  })

  it.each([
    { name: 'ghost', a: { variant: 'ghost' as const }, b: {} },
    { name: 'ghost danger against ghost', a: { variant: 'ghost' as const, danger: true }, b: { variant: 'ghost' as const } },
    { name: 'sm', a: { size: 'sm' as const }, b: {} },
    { name: 'lg', a: { size: 'lg' as const }, b: {} },
    { name: 'sm against lg', a: { size: 'sm' as const }, b: { size: 'lg' as const } },
  ])('$name looks apart from the other', ({ a, b }) => {
    render(
      <>
        <Button {...a}>A</Button>
        <Button {...b}>B</Button>
      </>,
    )
    expect(look(screen.getByRole('button', { name: 'A' }))).not.toBe(look(screen.getByRole('button', { name: 'B' })))
  })

  it('a primary button with danger looks like a plain primary button', () => {
    render(
      <>
        <Button>Plain</Button>
        <Button danger>Danger</Button>
      </>,
    )
    expect(look(screen.getByRole('button', { name: 'Danger' }))).toBe(look(screen.getByRole('button', { name: 'Plain' })))
  })

  it('passes other button attributes through', () => {
    render(
      <form>
        <Button type="submit" name="go" title="Go now">
          Go
        </Button>
      </form>,
    )
    const b = screen.getByRole('button', { name: 'Go' })
    expect(b).toHaveAttribute('type', 'submit')
    expect(b).toHaveAttribute('name', 'go')
    expect(b).toHaveAttribute('title', 'Go now')
  })
})

describe('ErrorText', () => {
  it('is an alert paragraph with the text', () => {
    render(<ErrorText>Wrong code</ErrorText>)
    const p = screen.getByRole('alert')
    expect(p.tagName).toBe('P')
    expect(p).toHaveTextContent('Wrong code')
  })
})

describe('TextField', () => {
  const ids: Array<[label: string, id: string]> = [
    ['Authentication code', 'authentication-code'],
    ['Email', 'email'],
    ['Install  location\tpath', 'install-location-path'],
    ['PIN', 'pin'],
  ]
  it.each(ids)('label %j gives the input id %j', (label, id) => {
    render(<TextField label={label} />)
    const input = screen.getByRole('textbox')
    expect(input.id).toBe(id)
    expect(document.querySelector('label')?.htmlFor).toBe(id)
    expect(fieldId(label)).toBe(id)
  })

  it('uses a given id over the label', () => {
    render(<TextField label="Email" id="login-email" />)
    expect(screen.getByLabelText('Email').id).toBe('login-email')
  })

  it('without an error: valid, no description, no alert', () => {
    render(<TextField label="Email" />)
    const input = screen.getByLabelText('Email')
    expect(input).not.toHaveAttribute('aria-invalid')
    expect(input).toHaveAccessibleDescription('')
    expect(screen.queryByRole('alert')).toBeNull()
  })

  it('with an error: invalid, looks apart from a valid field, followed by the error text', () => {
    render(
      <>
        <TextField label="Email" error="Enter an email address" />
        <TextField label="Name" />
      </>,
    )
    const input = screen.getByLabelText('Email')
    expect(input).toHaveAttribute('aria-invalid', 'true')
    expect(look(input)).not.toBe(look(screen.getByLabelText('Name')))
    expect(input).toHaveAccessibleDescription('Enter an email address')
    const alert = screen.getByRole('alert')
    expect(alert).toHaveTextContent('Enter an email address')
    expect(input.compareDocumentPosition(alert) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy()
  })

  it('passes input attributes through and types', async () => {
    const onChange = vi.fn()
    render(<TextField label="Code" inputMode="numeric" placeholder="123456" onChange={onChange} />)
    const input = screen.getByPlaceholderText('123456')
    expect(input).toHaveAttribute('inputmode', 'numeric')
    await userEvent.type(input, '42')
    expect(onChange).toHaveBeenCalledTimes(2)
  })

  it('compact looks apart from the usual field', () => {
    render(
      <>
        <TextField label="A" compact />
        <TextField label="B" />
      </>,
    )
    expect(look(screen.getByLabelText('A'))).not.toBe(look(screen.getByLabelText('B')))
  })
})

describe('Switch', () => {
  const cases = [
    { checked: false, disabled: false, calls: [true] },
    { checked: true, disabled: false, calls: [false] },
    { checked: true, disabled: true, calls: [] },
  ]
  it.each(cases)('checked=$checked disabled=$disabled', async ({ checked, disabled, calls }) => {
    const onChange = vi.fn()
    render(<Switch label="Reduce effects" checked={checked} disabled={disabled} onChange={onChange} />)
    const sw = screen.getByRole('switch', { name: 'Reduce effects' })
    expect(sw).toHaveAttribute('aria-checked', String(checked))
    expect((sw as HTMLButtonElement).disabled).toBe(disabled)
    await userEvent.click(sw)
    expect(onChange.mock.calls.map((c) => c[0])).toEqual(calls)
  })

  it('on and off look apart, track and knob', () => {
    render(
      <>
        <Switch label="On" checked onChange={() => {}} />
        <Switch label="Off" checked={false} onChange={() => {}} />
      </>,
    )
    const on = screen.getByRole('switch', { name: 'On' })
    const off = screen.getByRole('switch', { name: 'Off' })
    expect(look(on)).not.toBe(look(off))
    expect(look(on.firstElementChild!)).not.toBe(look(off.firstElementChild!))
  })

  it('toggles back and forth when controlled', async () => {
    function Controlled() {
      const [on, setOn] = useState(false)
      return <Switch label="Autostart" checked={on} onChange={setOn} />
    }
    render(<Controlled />)
    const sw = screen.getByRole('switch', { name: 'Autostart' })
    for (const expected of ['true', 'false', 'true']) {
      await userEvent.click(sw)
      expect(sw).toHaveAttribute('aria-checked', expected)
    }
  })
})

describe('settings widgets', () => {
  it('SettingsSection: marked with its title, heading, rows between borders, footnote', () => {
    const { container } = render(
      <SettingsSection title="Behaviour" footnote="Applies at once.">
        <SettingsRow label="One" />
        <SettingsRow label="Two" description="Second" />
      </SettingsSection>,
    )
    const section = screen.getByRole('region', { name: 'Behaviour' })
    expect(section).toHaveAttribute('data-settings-section', 'Behaviour')
    expect(container.querySelector('[data-settings-section="Behaviour"]')).toBe(section)
    expect(screen.getByRole('heading', { name: 'Behaviour' })).toBeInTheDocument()
    const list = screen.getByRole('list')
    expect(screen.getAllByRole('listitem').map((i) => i.textContent)).toEqual(['One', 'TwoSecond'])
    const footnote = screen.getByText('Applies at once.')
    expect(section).toContainElement(footnote)
    expect(list.compareDocumentPosition(footnote) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy()
  })

  it('SettingsRow as "label": a click on the text operates the control', async () => {
    const onClick = vi.fn()
    render(<SettingsRow as="label" label="Open folder" control={<button onClick={onClick}>Browse</button>} />)
    expect(screen.getByText('Open folder').closest('label')).not.toBeNull()
    await userEvent.click(screen.getByText('Open folder'))
    expect(onClick).toHaveBeenCalledTimes(1)
  })

  it('SettingsRow as "div" (default) is no label', () => {
    const { container } = render(<SettingsRow label="Version" description="0.2.36" control={<span>x</span>} />)
    expect(screen.getByText('Version').closest('label')).toBeNull()
    expect(container).toHaveTextContent('Version0.2.36x')
  })

  it('SettingsSwitchRow: the switch is named by the label and a click on the text toggles it', async () => {
    const onChange = vi.fn()
    render(<SettingsSwitchRow label="Update tools" description="Automatically" checked={false} onChange={onChange} />)
    expect(screen.getByRole('switch', { name: 'Update tools' })).toBeInTheDocument()
    await userEvent.click(screen.getByText('Automatically'))
    expect(onChange).toHaveBeenCalledExactlyOnceWith(true)
    await userEvent.click(screen.getByRole('switch', { name: 'Update tools' }))
    expect(onChange).toHaveBeenCalledTimes(2)
  })
})

describe('ConfirmBar', () => {
  it.each([
    ['Remove', 'confirm'],
    ['Cancel', 'cancel'],
  ])('pressing %s calls %s', async (button, which) => {
    const onConfirm = vi.fn()
    const onCancel = vi.fn()
    render(<ConfirmBar message="Remove this tool?" confirmLabel="Remove" onConfirm={onConfirm} onCancel={onCancel} />)
    expect(screen.getByText('Remove this tool?')).toBeInTheDocument()
    // The confirming button looks apart from the one that backs out.
    expect(look(screen.getByRole('button', { name: 'Remove' }))).not.toBe(look(screen.getByRole('button', { name: 'Cancel' })))
    await userEvent.click(screen.getByRole('button', { name: button }))
    expect(onConfirm).toHaveBeenCalledTimes(which === 'confirm' ? 1 : 0)
    expect(onCancel).toHaveBeenCalledTimes(which === 'cancel' ? 1 : 0)
  })
})

describe('TabButton', () => {
  it.each([
    [undefined, 'false'],
    [false, 'false'],
    [true, 'true'],
  ])('active=%s is pressed=%s and looks so', async (active, pressed) => {
    const onClick = vi.fn()
    render(
      <>
        <TabButton active={active} onClick={onClick}>
          All
        </TabButton>
        <TabButton active>Active</TabButton>
      </>,
    )
    const tab = screen.getByRole('button', { name: 'All' })
    expect(tab).toHaveAttribute('aria-pressed', pressed)
    expect(look(tab) === look(screen.getByRole('button', { name: 'Active' }))).toBe(pressed === 'true')
    await userEvent.click(tab)
    expect(onClick).toHaveBeenCalledTimes(1)
  })
})

describe('useDismiss', () => {
  function Menu({ active, onDismiss }: { active: boolean; onDismiss: () => void }) {
    const ref = useRef<HTMLDivElement>(null)
    useDismiss(active, ref, onDismiss)
    return (
      <div>
        <div ref={ref} role="menu" aria-label="Menu">
          <button>Inside</button>
        </div>
        <button>Outside</button>
      </div>
    )
  }

  const cases: Array<{ name: string; active: boolean; act: () => void; calls: number }> = [
    { name: 'press inside does not dismiss', active: true, act: () => fireEvent.pointerDown(screen.getByRole('button', { name: 'Inside' })), calls: 0 },
    { name: 'press on the element itself does not dismiss', active: true, act: () => fireEvent.pointerDown(screen.getByRole('menu')), calls: 0 },
    { name: 'press outside dismisses', active: true, act: () => fireEvent.pointerDown(screen.getByRole('button', { name: 'Outside' })), calls: 1 },
    { name: 'press on the document dismisses', active: true, act: () => fireEvent.pointerDown(document.body), calls: 1 },
    { name: 'Escape dismisses', active: true, act: () => fireEvent.keyDown(document, { key: 'Escape' }), calls: 1 },
    { name: 'another key does not', active: true, act: () => fireEvent.keyDown(document, { key: 'Enter' }), calls: 0 },
    { name: 'inactive: outside press ignored', active: false, act: () => fireEvent.pointerDown(document.body), calls: 0 },
    { name: 'inactive: Escape ignored', active: false, act: () => fireEvent.keyDown(document, { key: 'Escape' }), calls: 0 },
  ]
  it.each(cases)('$name', ({ active, act: doIt, calls }) => {
    const onDismiss = vi.fn()
    render(<Menu active={active} onDismiss={onDismiss} />)
    doIt()
    expect(onDismiss).toHaveBeenCalledTimes(calls)
  })

  it('calls the latest handler and removes its listeners when it turns inactive or unmounts', () => {
    const first = vi.fn()
    const second = vi.fn()
    const { rerender, unmount } = render(<Menu active onDismiss={first} />)
    rerender(<Menu active onDismiss={second} />)
    fireEvent.keyDown(document, { key: 'Escape' })
    expect(first).not.toHaveBeenCalled()
    expect(second).toHaveBeenCalledTimes(1)

    rerender(<Menu active={false} onDismiss={second} />)
    fireEvent.keyDown(document, { key: 'Escape' })
    fireEvent.pointerDown(document.body)
    expect(second).toHaveBeenCalledTimes(1)

    const spy = vi.spyOn(document, 'removeEventListener')
    rerender(<Menu active onDismiss={second} />)
    act(() => unmount())
    expect(spy.mock.calls.map((c) => c[0]).sort()).toEqual(['keydown', 'pointerdown'])
    fireEvent.keyDown(document, { key: 'Escape' })
    expect(second).toHaveBeenCalledTimes(1)
  })
})

describe('Icon', () => {
  it('has exactly the named set', () => {
    expect(ICON_NAMES).toEqual([
      'search', 'cart', 'download', 'gear', 'play', 'pause', 'x', 'check', 'left', 'right',
      'more', 'store', 'folder', 'trash', 'external', 'refresh', 'film',
    ])
  })

  it.each(ICON_NAMES)('%s: one path in a 24-unit square, hidden from screen readers', (name) => {
    const { container } = render(<Icon name={name} />)
    const svg = container.querySelector('svg')!
    expect(svg).toHaveAttribute('viewBox', '0 0 24 24')
    expect(svg).toHaveAttribute('aria-hidden', 'true')
    expect(svg).toHaveAttribute('width', '18')
    expect(svg).toHaveAttribute('stroke-linecap', 'round')
    expect(svg).toHaveAttribute('stroke-linejoin', 'round')
    expect(svg.querySelectorAll('path')).toHaveLength(1)
    if (name === 'play') {
      expect(svg).toHaveAttribute('fill', 'currentColor')
      expect(svg).toHaveAttribute('stroke', 'none')
    } else {
      expect(svg).toHaveAttribute('fill', 'none')
      expect(svg).toHaveAttribute('stroke', 'currentColor')
      expect(svg).toHaveAttribute('stroke-width', '1.8')
    }
  })

  it('takes size, stroke and class', () => {
    const { container } = render(<Icon name="gear" size={14} stroke={2.5} className="text-muted" />)
    const svg = container.querySelector('svg')!
    expect(svg).toHaveAttribute('width', '14')
    expect(svg).toHaveAttribute('height', '14')
    expect(svg).toHaveAttribute('stroke-width', '2.5')
    expect(svg).toHaveClass('text-muted')
  })
})

describe('HeaderButton', () => {
  it.each([
    { title: undefined, open: false, tooltip: 'Settings' },
    { title: 'Jane', open: true, tooltip: 'Jane' },
  ])('title=$title open=$open', async ({ title, open, tooltip }) => {
    const onClick = vi.fn()
    render(
      <HeaderButton label="Settings" title={title} open={open} onClick={onClick}>
        <Icon name="gear" />
      </HeaderButton>,
    )
    const b = screen.getByRole('button', { name: 'Settings' })
    expect(b).toHaveAttribute('title', tooltip)
    expect(b).toHaveAttribute('aria-expanded', String(open))
    await userEvent.click(b)
    expect(onClick).toHaveBeenCalledTimes(1)
  })

  it('an open button looks apart from a closed one', () => {
    render(
      <>
        <HeaderButton label="Open" open onClick={() => {}}>
          <Icon name="gear" />
        </HeaderButton>
        <HeaderButton label="Closed" open={false} onClick={() => {}}>
          <Icon name="gear" />
        </HeaderButton>
      </>,
    )
    expect(look(screen.getByRole('button', { name: 'Open' }))).not.toBe(look(screen.getByRole('button', { name: 'Closed' })))
  })
})

describe('KeyHint and Logo', () => {
  it('KeyHint is a key cap with the keys', () => {
    render(<KeyHint>Ctrl K</KeyHint>)
    const k = screen.getByText('Ctrl K')
    expect(k.tagName).toBe('KBD')
  })

  it.each([[undefined], ['h-7']])('Logo class %s', (cls) => {
    render(<Logo className={cls} />)
    const img = screen.getByRole('img', { name: 'Tanvo' })
    expect(img).toHaveAttribute('src', '/brand/tanvo-logo-dunkel.svg')
    expect(img).toHaveAttribute('draggable', 'false')
    // A given class sizes the logo in its place.
    if (cls) expect(img).toHaveClass(cls)
  })
})
