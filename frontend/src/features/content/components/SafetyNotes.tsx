/** The creator's warnings, as plain text with its line breaks; anything but a non-empty text shows nothing. */
export function SafetyNotes({ notes }: { notes: unknown }) {
  if (typeof notes !== 'string' || notes === '') return null
  return (
    <section className="border-t border-border py-6">
      <h2 className="text-xs font-medium text-text-soft">Warnings and safety information</h2>
      <p className="mt-2 text-sm whitespace-pre-line text-text">{notes}</p>
    </section>
  )
}
