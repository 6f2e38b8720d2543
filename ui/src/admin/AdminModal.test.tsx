import { fireEvent, render, screen, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { AdminModal, ConfirmDialog } from './AdminModal'

describe('AdminModal', () => {
  it('draws nothing while closed', () => {
    const { container } = render(
      <AdminModal isOpen={false} onClose={() => {}} title="Edit">
        body
      </AdminModal>,
    )
    expect(container.innerHTML).toBe('')
  })

  it('closes by the dimmed layer exactly like by its X, but not by a click inside the box', () => {
    const onClose = vi.fn()
    render(
      <AdminModal isOpen onClose={onClose} title="Edit">
        <p>body</p>
      </AdminModal>,
    )
    fireEvent.click(screen.getByText('body'))
    expect(onClose).not.toHaveBeenCalled()
    fireEvent.click(screen.getByTestId('modal-layer'))
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Edit' })).getByRole('button', { name: 'Close' }))
    expect(onClose).toHaveBeenCalledTimes(2)
  })
})

describe('ConfirmDialog', () => {
  it.each([
    { props: {}, label: 'Confirm', red: false },
    { props: { confirmText: 'Delete', destructive: true }, label: 'Delete', red: true },
  ])('confirm button "$label" is red: $red', ({ props, label, red }) => {
    const onConfirm = vi.fn()
    render(<ConfirmDialog isOpen onConfirm={onConfirm} onCancel={() => {}} title="Sure?" message="It goes." {...props} />)
    const button = screen.getByRole('button', { name: label })
    expect(button.className.includes('bg-danger')).toBe(red)
    fireEvent.click(button)
    expect(onConfirm).toHaveBeenCalledTimes(1)
  })

  it('every way of closing it cancels, and it stays open until the caller closes it', () => {
    const onCancel = vi.fn()
    render(<ConfirmDialog isOpen onConfirm={() => {}} onCancel={onCancel} title="Sure?" message="It goes." />)
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))
    fireEvent.click(screen.getByRole('button', { name: 'Close' }))
    fireEvent.click(screen.getByTestId('modal-layer'))
    expect(onCancel).toHaveBeenCalledTimes(3)
    expect(screen.getByRole('dialog', { name: 'Sure?' })).toBeTruthy()
    expect(screen.getByText('It goes.')).toBeTruthy()
  })
})
