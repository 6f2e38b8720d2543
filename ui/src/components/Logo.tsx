export function Logo({ size = 56 }: { size?: number }) {
  return <img src="/quarvell-logo.svg" alt="Quarvell" width={size} height={size} />
}
