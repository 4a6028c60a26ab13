# Demo script: reads a few facts about this PowerShell and reports them.
# It changes nothing.
param(
  [string]$LogLevel = 'Warning',
  [string]$OrganizationId = ''
)

Write-Output "PowerShell $($PSVersionTable.PSVersion) on $([System.Environment]::OSVersion.VersionString)"
Write-Output "Events from level '$LogLevel' up would be forwarded for organization $OrganizationId."
Start-Sleep -Milliseconds 300

Write-Output "##VELMO-RESULT## psVersion=$($PSVersionTable.PSVersion)"
Write-Output "##VELMO-RESULT## eventChannel=VELMO-$OrganizationId"
